#pragma once

// Table-driven tests name each case after its `name` member, so that the
// test's name, `ctest -N` and a failure show the case rather than a dump of
// its bytes. A case type declares, beside itself:
//     void PrintTo(const my_case& c, std::ostream* out) { *out << c.name; }

#include <string>

namespace named_case {

// The name generator for INSTANTIATE_TEST_SUITE_P.
inline constexpr auto by_name = [](const auto& info) { return std::string(info.param.name); };

} // namespace named_case
