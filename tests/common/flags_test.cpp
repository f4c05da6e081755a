/*
 * Checks the command-line flag set: parsing of string, boolean, integer, duration and repeatable
 * flags with one or two dashes, where parsing stops, errors and help with usage printed to the
 * set's output, exit statuses in exit-on-error mode, and the exact usage layout. Each case builds
 * a fresh Fixture so no parse sees another's values.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace wm {
namespace {

using namespace std::chrono_literals;

// A flag set shaped like a real command's, with its output kept for inspection.
struct Fixture {
  // The registering calls return pointers to the storage Parse fills, kept here for the checks;
  // ContinueOnError hands failures back as errors.
  explicit Fixture(ErrorHandling handling = ErrorHandling::ContinueOnError) : fs("t", handling) {
    fs.SetOutput(out);
    edge = fs.String("edge", "", "URL do edge (wss://...)");
    v = fs.Bool("v", false, "log detalhado");
    n = fs.Int("n", 0, "quantidade");
    wait = fs.Duration("wait", 0s, "espera");
    fs.Var(http, "http", "túnel HTTP host=endereço-local (repetível)");
  }

  std::ostringstream out;
  FlagSet fs;
  std::string* edge;
  bool* v;
  int* n;
  std::chrono::nanoseconds* wait;
  MultiFlag http;
};

TEST(FlagSet, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string edge = "";
    bool v = false;
    int n = 0;
    std::chrono::nanoseconds wait = 0s;
    std::vector<std::string> http = {};
    std::vector<std::string> rest = {};
  };
  // Fields left out keep Case's defaults, which equal the registered ones. Parsing stops at the
  // first non-flag, at a consumed "--", or at a lone "-" or empty argument, and the rest goes to
  // Args; "0x1F" shows integers accept a base prefix.
  const Case cases[] = {
      {.args = {}},
      {.args = {"-edge=wss://e", "-n=7"}, .edge = "wss://e", .n = 7},
      {.args = {"--edge", "wss://e", "--n", "-3"}, .edge = "wss://e", .n = -3},
      {.args = {"-edge=a=b"}, .edge = "a=b"},   // split at the first "="
      {.args = {"-edge="}},                     // an empty value is a value
      {.args = {"-edge", "-v"}, .edge = "-v"},  // the next argument is taken as it is
      {.args = {"-n", "0x1F", "-wait", "1m30s"}, .n = 31, .wait = 90s},
      {.args = {"-n=-2147483648"}, .n = -2147483648},
      {.args = {"-v"}, .v = true},
      {.args = {"--v=true", "-v=F"}, .v = false},
      // A boolean never takes the next argument, which is then the first non-flag.
      {.args = {"-v", "false"}, .v = true, .rest = {"false"}},
      {.args = {"-http", "app=3000", "--http=b=127.0.0.1:80", "-http", "app=3000"},
       .http = {"app=3000", "b=127.0.0.1:80", "app=3000"}},
      {.args = {"-v", "run", "-n", "5"}, .v = true, .rest = {"run", "-n", "5"}},
      {.args = {"-n", "1", "--", "-v"}, .n = 1, .rest = {"-v"}},
      {.args = {"--", "--"}, .rest = {"--"}},
      {.args = {"-", "-v"}, .rest = {"-", "-v"}},
      {.args = {"", "-v"}, .rest = {"", "-v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(*f.edge, c.edge);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.http.Values(), c.http);
    EXPECT_EQ(f.fs.Args(), c.rest);
    // A successful parse writes nothing to the output.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, BooleanTexts) {
  // Each of these six spellings sets the boolean; the error table shows "yes" is refused.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{std::string("-v=") + t}).has_value()) << t;
    EXPECT_TRUE(*f.v) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    *f.v = true;
    ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{std::string("-v=") + t}).has_value()) << t;
    EXPECT_FALSE(*f.v) << t;
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Flag names are reported with one dash whatever was typed; a number beyond int range is "value
  // out of range" rather than a parse error, "08" is refused, and a duration needs a unit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-v", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-edge"}, "flag needs an argument: -edge"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n", "2147483648"}, R"(invalid value "2147483648" for flag -n: value out of range)"},
      {{"-wait", "10"}, R"(invalid value "10" for flag -wait: parse error)"},
      {{"-v=yes"}, R"(invalid boolean value "yes" for -v: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    // Only help requests carry ErrHelp, so a caller can tell help from a real error.
    EXPECT_FALSE(r.error().Is(ErrHelp));
    // The message, then the usage.
    EXPECT_TRUE(f.out.str().starts_with(c.message + "\nUsage of t:\n  -edge string\n"))
        << f.out.str();
  }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The -v after the help flag is never applied.
    auto r = f.fs.Parse(std::vector<std::string>{arg, "-v"});
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_TRUE(r.error().Is(ErrHelp)) << arg;
    EXPECT_TRUE(f.out.str().starts_with("Usage of t:\n")) << arg;
    EXPECT_FALSE(*f.v);
  }
  // A set that defines -h itself gets the flag instead.
  FlagSet fs("t", ErrorHandling::ContinueOnError);
  bool* h = fs.Bool("h", false, "hosts");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(*h);
}

TEST(FlagSet, ExitOnErrorStatuses) {
  struct Case {
    std::string arg;
    int status;
  };
  // In exit-on-error mode a bad flag or bad value exits with 2 and help with 0, each exactly once;
  // the injected exit only records the status, so Parse then returns its error.
  for (const Case& c : {Case{"-nope", 2}, Case{"-n=x", 2}, Case{"-help", 0}}) {
    Fixture f(ErrorHandling::ExitOnError);
    std::vector<int> exits;
    f.fs.SetExit([&](int status) { exits.push_back(status); });
    EXPECT_FALSE(f.fs.Parse(std::vector<std::string>{c.arg}).has_value());
    EXPECT_EQ(exits, std::vector<int>{c.status}) << c.arg;
  }
  Fixture ok(ErrorHandling::ExitOnError);
  // A successful parse must not call exit at all.
  ok.fs.SetExit([](int status) { ADD_FAILURE() << "exit " << status; });
  EXPECT_TRUE(ok.fs.Parse(std::vector<std::string>{"-v"}).has_value());
}

TEST(FlagSet, UsageText) {
  std::ostringstream out;
  FlagSet tunnel("tunnel", ErrorHandling::ContinueOnError);
  tunnel.SetOutput(out);
  MultiFlag http, tcp;
  tunnel.String("edge", "", "URL do edge (wss://...)");
  tunnel.String("ticket", "", "ticket de túnel");
  tunnel.String("ticket-file", "", "arquivo com o ticket de túnel");
  tunnel.Bool("v", false, "log detalhado");
  tunnel.Var(http, "http", "túnel HTTP host=endereço-local (repetível)");
  tunnel.Var(tcp, "tcp", "túnel TCP porta-pública=endereço-local (repetível)");
  tunnel.PrintUsage();
  // Flags print in name order, not registration order; non-boolean flags show a type name with the
  // usage indented below, while the one-letter boolean keeps its usage on the same line after a
  // tab.
  EXPECT_EQ(out.str(),
            "Usage of tunnel:\n"
            "  -edge string\n"
            "    \tURL do edge (wss://...)\n"
            "  -http value\n"
            "    \ttúnel HTTP host=endereço-local (repetível)\n"
            "  -tcp value\n"
            "    \ttúnel TCP porta-pública=endereço-local (repetível)\n"
            "  -ticket string\n"
            "    \tticket de túnel\n"
            "  -ticket-file string\n"
            "    \tarquivo com o ticket de túnel\n"
            "  -v\tlog detalhado\n");

  // Defaults other than the zero value, named values and multi-line usage.
  std::ostringstream out2;
  FlagSet other("x", ErrorHandling::ContinueOnError);
  other.SetOutput(out2);
  MultiFlag preset;
  ASSERT_TRUE(preset.Set("a").has_value());
  ASSERT_TRUE(preset.Set("b").has_value());
  // A back-quoted word becomes the value name shown after the flag ("host" instead of "string")
  // and loses its quotes; each further usage line is indented alike.
  other.String("name", "a \"b\"", "o `host` de destino\nsegunda linha");
  other.Int("n", 5, "quantidade");
  other.Duration("wait", 1500ms, "espera");
  other.Bool("x", true, "ligado");
  other.Bool("verbose", false, "detalhado");
  other.Var(preset, "list", "lista");
  other.PrintDefaults();
  // Only defaults that differ from the zero value are shown: strings quoted with inner quotes
  // escaped, durations formatted, and the multi-flag as its values joined by commas.
  EXPECT_EQ(out2.str(),
            "  -list value\n"
            "    \tlista (default a,b)\n"
            "  -n int\n"
            "    \tquantidade (default 5)\n"
            "  -name host\n"
            "    \to host de destino\n"
            "    \tsegunda linha (default \"a \\\"b\\\"\")\n"
            "  -verbose\n"
            "    \tdetalhado\n"
            "  -wait duration\n"
            "    \tespera (default 1.5s)\n"
            "  -x\tligado (default true)\n");
}

}  // namespace
}  // namespace wm
