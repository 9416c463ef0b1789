#include "processes.h"

#include <fstream>

namespace test_support {

namespace {

std::string first_line_of(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

char process_state(pid_t pid)
{
    // The name in parentheses may hold anything, spaces and ')' included:
    // the state follows the last ')'.
    std::string stat = first_line_of("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

bool process_running(pid_t pid)
{
    char state = process_state(pid);
    return state != 'Z' && state != 'X';
}

std::string process_name(pid_t pid)
{
    return first_line_of("/proc/" + std::to_string(pid) + "/comm");
}

} // namespace test_support
