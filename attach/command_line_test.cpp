/*
 * Runs the parser on argument lists built in memory, with no session or terminal needed. The parse
 * helper lays out each list as main would receive it, and the tests compare the resulting options
 * or expect attach_error. Accepted forms are checked field by field, while refused ones share one
 * table.
 */
#include "attach.h"

#include <gtest/gtest.h>

namespace {

options parse(std::vector<std::string> args)
{
    // The parser starts at index 1, so a program name must fill index 0. It goes in before the
    // pointers are taken, since inserting moves the strings.
    args.insert(args.begin(), "qorvel-attach");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The closing null mirrors a real argv and is not counted in argc, which comes from args.
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(DetachKey, ReadsCaretNotationSingleCharactersAndNone)
{
    // "^@" expects key 0 and "^1" expects no key, so the table also proves that the two stay
    // apart.
    const struct {
        const char* text;
        std::optional<int> key;
    } cases[] = {
        { "^\\", 0x1c },
        { "^a", 0x01 },
        { "^A", 0x01 },
        { "^]", 0x1d },
        { "^@", 0x00 },
        { "^_", 0x1f },
        { "^?", 0x7f },
        { "q", 'q' },
        { "^", '^' },
        { "none", NO_DETACH_KEY },
        { "", std::nullopt },
        { "^1", std::nullopt },
        { "^ab", std::nullopt },
        { "ab", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_detach_key(c.text), c.key) << "'" << c.text << "'";
}

TEST(CommandLine, AttachesByIdWithTheDefaultKey)
{
    options opts = parse({ "demo" });
    EXPECT_FALSE(opts.create);
    EXPECT_EQ(opts.id, "demo");
    EXPECT_EQ(opts.detach_key, DEFAULT_DETACH_KEY);
    EXPECT_TRUE(opts.application.empty());
}

TEST(CommandLine, CreateTakesEverythingAfterTheIdVerbatim)
{
    // The first "-c" is ours; the second comes after the id and must reach bash untouched.
    options opts = parse({ "-e", "^a", "-c", "demo", "bash", "-c", "echo -e hi" });
    EXPECT_TRUE(opts.create);
    EXPECT_EQ(opts.detach_key, 0x01);
    EXPECT_EQ(opts.id, "demo");
    EXPECT_EQ(opts.application, (std::vector<std::string> { "bash", "-c", "echo -e hi" }));
}

TEST(CommandLine, KeyMayBeJoinedToTheOptionAndIdMayFollowDoubleDash)
{
    // "^b" is 0x42 & 0x1f = 0x02 after upper-casing. Without "--", "-odd" would be refused as an
    // unknown option.
    options opts = parse({ "-e^b", "--", "-odd" });
    EXPECT_EQ(opts.detach_key, 0x02);
    EXPECT_EQ(opts.id, "-odd");
}

TEST(CommandLine, HelpWinsOverWhateverFollows)
{
    // "--bogus" would throw if the parser got as far as reading it.
    EXPECT_TRUE(parse({ "-h", "--bogus" }).help);
    EXPECT_TRUE(parse({ "--help" }).help);
}

TEST(CommandLine, MistakesAreOneLineErrors)
{
    // "-s -1" must fail as a bad count, not as an unknown option. 512K is below the 1M minimum,
    // and 64MB has a letter too many.
    const std::vector<std::vector<std::string>> mistakes = {
        {},
        { "-c" },
        { "-c", "demo" },
        { "demo", "bash" },
        { "-e" },
        { "-e", "^1", "demo" },
        { "-x", "demo" },
        { "" },
        { "-r", "-c", "demo", "sh" },
        { "-l", "demo" },
        { "-s", "many", "demo" },
        { "-s", "-1", "demo" },
        { "-s" },
        { "--export" },
        { "--export", "demo" },
        { "--export", "demo", "demo.cast", "more" },
        { "--export", "", "demo.cast" },
        { "-r", "--export", "demo", "demo.cast" },
        { "-b", "64M", "demo" },
        { "-b", "512K", "-c", "demo", "sh" },
        { "-b", "64MB", "-c", "demo", "sh" },
        { "-b" },
    };
    for (const auto& args : mistakes) {
        try {
            parse(args);
            // Does not end the test, so the remaining cases still run and each accepted mistake is
            // named.
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(args);
        } catch (const attach_error& error) {
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(CommandLine, ReadOnlyListAndScrollbackOptions)
{
    EXPECT_TRUE(parse({ "-r", "demo" }).read_only);
    EXPECT_TRUE(parse({ "-l" }).list);
    EXPECT_EQ(parse({ "demo" }).scrollback_lines, DEFAULT_SCROLLBACK_LINES);
    // An explicit 0 must survive and not be replaced by the default.
    EXPECT_EQ(parse({ "-s", "0", "demo" }).scrollback_lines, 0u);
    EXPECT_EQ(parse({ "-s250", "demo" }).scrollback_lines, 250u);
}

TEST(CommandLine, ExportTakesAnIdAndAFile)
{
    options opts = parse({ "--export", "demo", "demo.cast" });
    EXPECT_EQ(opts.id, "demo");
    EXPECT_EQ(opts.export_file, "demo.cast");
    EXPECT_FALSE(opts.create);
    // main decides between exporting and attaching by this field being empty.
    EXPECT_TRUE(parse({ "demo" }).export_file.empty());
}

TEST(CommandLine, TranscriptLimitForASessionItStarts)
{
    // Unset must differ from 0: only when it is unset does main look at the environment variable
    // or its own default.
    EXPECT_EQ(parse({ "-c", "demo", "sh" }).buf_limit, std::nullopt);
    // 8M is 8 * 2^20 = 8388608 bytes.
    EXPECT_EQ(parse({ "-b", "8M", "-c", "demo", "sh" }).buf_limit, 8u << 20);
    EXPECT_EQ(parse({ "-b0", "-c", "demo", "sh" }).buf_limit, 0u);
}

} // namespace
