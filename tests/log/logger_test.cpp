/*
 * Tests the logger: the exact console line built by FormatLine, level-name parsing, level
 * filtering for the console and hooks, and Configure from Options. The line cases set the line's
 * shape: a four-letter coloured level tag, then the message padded to a fixed width, then the
 * fields sorted by key. They also set how control characters and broken UTF-8 are escaped. The
 * Logger tests write through LogCapture sinks or captured standard error. A failed Configure must
 * leave the logger's level as it was.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.hpp"

namespace norvane::log {
namespace {

// want is the whole expected line, including the colour escape sequences and the final newline.
struct LineCase {
  std::string_view name;
  Level level;
  std::string_view message;
  Fields fields;
  std::string want;
};

class ConsoleLine : public ::testing::TestWithParam<LineCase> {};

// The comparison is byte for byte, so any change to padding, colour or quoting breaks these cases.
TEST_P(ConsoleLine, IsExact) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatLine(c.level, c.message, c.fields), c.want);
}

// The message is padded to 44 characters, so the empty trace message becomes 44 spaces. A longer
// message is not cut and is followed by one space before the fields. Padding counts characters, so
// "µs" counts as two. A trailing newline is dropped. Values are quoted and escaped when empty or
// when they hold quotes, newlines, C1 controls or invalid UTF-8. Plain values such as 1, 5s and µs
// stay bare. Fatal, error and panic share one colour, and debug and trace share another.
INSTANTIATE_TEST_SUITE_P(
    Entries, ConsoleLine,
    ::testing::Values(
        LineCase{"info_sorted_fields",
                 Level::kInfo,
                 "stopped db",
                 {{"zeta", 1}, {"delay", std::chrono::seconds(5)}},
                 "\x1b[36mINFO\x1b[0m stopped db                                   "
                 "\x1b[36mdelay\x1b[0m=5s \x1b[36mzeta\x1b[0m=1\n"},
        LineCase{"warning_no_fields_trailing_newline_dropped",
                 Level::kWarn,
                 "Application stopped\n",
                 {},
                 "\x1b[33mWARN\x1b[0m Application stopped                         \n"},
        LineCase{"fatal_quoted_error",
                 Level::kFatal,
                 "Couldn't load configuration",
                 {{"error", "open x: no such \"file\""}},
                 "\x1b[31mFATA\x1b[0m Couldn't load configuration                  "
                 "\x1b[31merror\x1b[0m=\"open x: no such \\\"file\\\"\"\n"},
        LineCase{"debug_long_message_not_cut",
                 Level::kDebug,
                 "a message that is longer than forty-four characters",
                 {{"id", ""}, {"path", "a=b\n"}},
                 "\x1b[37mDEBU\x1b[0m a message that is longer than forty-four characters "
                 "\x1b[37mid\x1b[0m=\"\" \x1b[37mpath\x1b[0m=\"a=b\\n\"\n"},
        LineCase{"error_and_trace_colours",
                 Level::kError,
                 "x",
                 {{"k", "v"}},
                 "\x1b[31mERRO\x1b[0m x                                            "
                 "\x1b[31mk\x1b[0m=v\n"},
        LineCase{"panic_unicode_padding_by_character",
                 Level::kPanic,
                 "µs",
                 {},
                 "\x1b[31mPANI\x1b[0m µs                                          \n"},
        LineCase{
            "trace", Level::kTrace, "", {}, "\x1b[37mTRAC\x1b[0m " + std::string(44, ' ') + "\n"},
        // A message from outside (a controller's answer) cannot start a line of its own or
        // send the terminal escape sequences; padding counts the escaped text.
        LineCase{"message_newline_and_escape_sequence_escaped",
                 Level::kDebug,
                 "ok\n\x1b[31mFATA\x1b[0m forged\r",
                 {},
                 "\x1b[37mDEBU\x1b[0m ok\\n\\x1b[31mFATA\\x1b[0m forged\\r            \n"},
        LineCase{"message_c1_controls_separators_and_broken_utf8_escaped",
                 Level::kInfo,
                 "a\tb\xc2\x85"
                 "c\xe2\x80\xa8"
                 "d\xc2\x9b\xff\xc0\x8a\x7f",
                 {},
                 "\x1b[36mINFO\x1b[0m a\\tb\\u0085c\\u2028d\\u009b\\xff\\xc0\\x8a\\x7f"
                 "    \n"},
        LineCase{
            "value_with_c1_control_or_broken_utf8_quoted",
            Level::kInfo,
            "x",
            {{"a",
              "\xc2\x9b"
              "2J"},
             {"b", "\xff"},
             {"c", "µs"}},
            "\x1b[36mINFO\x1b[0m x                                            "
            "\x1b[36ma\x1b[0m=\"\\u009b2J\" \x1b[36mb\x1b[0m=\"\\xff\" \x1b[36mc\x1b[0m=µs\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// Matching ignores case, and "warning" is accepted as a second name for warn. Unknown and empty
// names are refused.
TEST(ParseLevel, AcceptsNamesInAnyCase) {
  struct Case {
    std::string_view text;
    Level level;
  };
  for (const auto& c :
       {Case{"panic", Level::kPanic}, Case{"FATAL", Level::kFatal}, Case{"Error", Level::kError},
        Case{"warn", Level::kWarn}, Case{"WARNING", Level::kWarn}, Case{"info", Level::kInfo},
        Case{"Debug", Level::kDebug}, Case{"trace", Level::kTrace}}) {
    auto level = ParseLevel(c.text);
    ASSERT_TRUE(level) << c.text;
    EXPECT_EQ(*level, c.level) << c.text;
  }
  EXPECT_FALSE(ParseLevel("verbose"));
  EXPECT_FALSE(ParseLevel(""));
}

// At warn, Info is dropped and the hook receives exactly the console's lines. Plain() strips the
// colours and padding, giving "WARN shown n=1".
TEST(Logger, WritesOnlyEntriesAtOrAboveItsLevelToConsoleAndHooks) {
  Logger logger;
  auto console = std::make_shared<testing::LogCapture>();
  auto hook = std::make_shared<testing::LogCapture>();
  logger.SetConsole(console);
  logger.AddHook(hook);
  logger.SetLevel(Level::kWarn);
  logger.Info("hidden");
  logger.Warn("shown", {{"n", 1}});
  logger.Error("also shown");
  EXPECT_EQ(console->Plain(), (std::vector<std::string>{"WARN shown n=1", "ERRO also shown"}));
  EXPECT_EQ(hook->Lines(), console->Lines());

  // With no console, entries still reach the hooks, so the console stays at two lines while the
  // hook reaches three.
  logger.SetConsole(nullptr);
  logger.Error("only hook");
  EXPECT_EQ(console->Lines().size(), 2u);
  EXPECT_EQ(hook->Lines().size(), 3u);
}

// With Stdout off, even an error stays off standard error. At error level the warning is dropped,
// so the captured text is exactly one formatted line.
TEST(Logger, ConfigureFollowsOptions) {
  ::testing::internal::CaptureStderr();
  auto quiet = New({.Level = "debug", .Stdout = false});
  auto loud = New({.Level = "error"});
  ASSERT_TRUE(quiet && loud);
  (*quiet)->Error("never on the console");
  (*loud)->Warn("below error");
  (*loud)->Error("on the console");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, FormatLine(Level::kError, "on the console", {}));
  EXPECT_TRUE((*quiet)->Enabled(Level::kDebug));
  EXPECT_FALSE((*loud)->Enabled(Level::kWarn));
}

// Each case starts from a fresh logger set to trace. Configure must fail with the expected text
// and must not repeat the user information given in the syslog target. The logger must still be
// enabled at trace afterwards. The syslog level is validated even when no syslog target is set.
TEST(Logger, ConfigureRejectsBadOptionsAndLeavesLoggerUnchanged) {
  struct Case {
    std::string_view name;
    Options options;
    std::string_view error;
  };
  const Case cases[] = {
      {"bad_level", {.Level = "loud"}, "not a valid log level: \"loud\""},
      {"bad_syslog_level_without_syslog", {.SyslogLevel = "nope"}, "not a valid log level"},
      {"no_protocol", {.Syslog = "127.0.0.1:514"}, kErrSyslogTarget.Message()},
      {"unknown_protocol", {.Syslog = "127.0.0.1:514/sctp"}, kErrSyslogTarget.Message()},
      {"three_parts", {.Syslog = "127.0.0.1:514/udp/x"}, kErrSyslogTarget.Message()},
      {"no_port", {.Syslog = "127.0.0.1/udp"}, "missing port"},
      {"user_information_not_repeated",
       {.Syslog = "ops:S3cret@127.0.0.1:514/udp"},
       "user information is not accepted"},
  };
  for (const auto& c : cases) {
    Logger logger;
    logger.SetLevel(Level::kTrace);
    auto st = Configure(logger, c.options);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message().find("S3cret"), std::string::npos) << c.name;
    EXPECT_TRUE(logger.Enabled(Level::kTrace)) << c.name;
  }
}

}  // namespace
}  // namespace norvane::log
