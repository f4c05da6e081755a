#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"app=3000", R"("app=3000")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Printable text outside ASCII is kept, a plain space too.
      {"túnel µ — 日本 🙂 \uFFFD", "\"túnel µ — 日本 🙂 \uFFFD\""},
      // Controls, odd spaces and format characters above ASCII.
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"a\u200bb\u2028\u202e\ufeff", R"("a\u200bb\u2028\u202e\ufeff")"},
      {"\uffff\U0001fffe\U000e0001\U000f0000", R"("\uffff\U0001fffe\U000e0001\U000f0000")"},
      // Invalid UTF-8, byte by byte: stray and truncated sequences, overlong forms, surrogates and
      // values past U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82\xac\xe2", R"("€\xe2")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << Quote(c.in);
}

TEST(NeedsQuoting, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"127.0.0.1:3000", false},
      {"wss://edge.example/t?x", false},
      {R"(C:\ProgramData\Wendmark)", false},  // a backslash alone stays bare
      {"1.5µs", false},
      {"ação", false},
      {"a b", true},
      {"a=b", true},
      {R"(a"b)", true},
      {"a\tb", true},
      {"\x7f", true},
      {"\u00a0", true},
      {"a\u200b", true},
      {"\xff", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NeedsQuoting(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace wm
