/*
 * Checks how single arguments are quoted for the Windows command-line parser, and how a program
 * path and its arguments are joined into one line.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace wm::platform {
namespace {

// Quotes wrap only arguments that are empty or hold a blank or tab. Backslashes are doubled only
// before a quote or the closing quote, so "C:\my dir\" ends in two.
TEST(CommandLine, QuotesEachArgumentForTheWindowsParser) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"helper", "helper"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a\b)", R"(a\b)"},
      {R"("quoted text")", R"("\"quoted text\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.text), c.quoted) << c.text;
}

TEST(CommandLine, ProgramAndArgumentsJoinedByBlanks) {
  EXPECT_EQ(BuildCmdLine(R"(C:\Program Files\Wendmark\wendmark-agent.exe)",
                         {"helper", "-addr", "127.0.0.1:50000"}),
            R"("C:\Program Files\Wendmark\wendmark-agent.exe" helper -addr 127.0.0.1:50000)");
  EXPECT_EQ(BuildCmdLine("prog", {}), "prog");
}

}  // namespace
}  // namespace wm::platform
