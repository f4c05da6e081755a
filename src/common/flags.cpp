/*
 * Parses command-line flags into typed values registered on a FlagSet. Each typed registration
 * creates a FlagValue that the set owns and returns a pointer into it, while Var registers a value
 * the caller keeps. define records the name, the usage, the value's text at that moment as its
 * default, and the type word and zero text that PrintDefaults uses. Parse consumes flags from the
 * front of the arguments one at a time and keeps whatever follows as the remaining arguments. On
 * an error it prints the message and usage to the output stream and, under ExitOnError, exits with
 * 0 for help and 2 otherwise.
 */
#include "common/flags.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include "common/duration.hpp"
#include "common/quote.hpp"

namespace wm {

// Returned by Parse for -help or -h when no flag of that name is defined.
const Error ErrHelp("flag: help requested");

namespace {

// The reasons given after "invalid value ... for flag -x:" for the built-in kinds.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TRUE " fail with a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(std::string(kParseError));
}

// A decimal integer with an optional sign, or hexadecimal, octal or binary after a "0x", "0o" (or a
// bare leading "0") or "0b" prefix.
Result<int> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(std::string(kParseError));
  int base = 10;
  if (s[0] == '0') {
    // OR-ing in 0x20 lower-cases an ASCII letter, so "0X" and "0B" work as well. The prefix letter
    // is read only when a digit can follow it: "0x" alone falls to octal and fails on the "x", and
    // "010" is octal 8.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
    if (s.empty()) return 0;  // "0" itself
  }
  uint64_t magnitude = 0;
  // from_chars on an unsigned type accepts no sign, so "--5" ends up as a parse error.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return Fail(std::string(kParseError));
  }
  // Negative values may reach one past INT_MAX: with a 32-bit int, "-2147483648" is accepted and
  // "2147483648" is out of range.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int>::max()) + (neg ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail(std::string(kRangeError));
  }
  return static_cast<int>(neg ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
}

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string v) : v(std::move(v)) {}
  Result<void> Set(std::string_view text) override {
    v = text;
    return {};
  }
  std::string String() const override { return v; }
  std::string v;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool v) : v(v) {}
  // Set errors carry only the bare reason; parseOne wraps the flag name and the value around it.
  Result<void> Set(std::string_view text) override {
    auto b = parseBool(text);
    if (!b) return std::unexpected(b.error());
    v = *b;
    return {};
  }
  std::string String() const override { return v ? "true" : "false"; }
  bool IsBool() const override { return true; }
  bool v;
};

class IntValue final : public FlagValue {
 public:
  explicit IntValue(int v) : v(v) {}
  Result<void> Set(std::string_view text) override {
    auto n = parseInt(text);
    if (!n) return std::unexpected(n.error());
    v = *n;
    return {};
  }
  std::string String() const override { return std::to_string(v); }
  int v;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds v) : v(v) {}
  Result<void> Set(std::string_view text) override {
    auto d = ParseDuration(text);
    // The parser's own message is replaced by the plain reason, so the flag error reads like those
    // of the other kinds.
    if (!d) return Fail(std::string(kParseError));
    v = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(v); }
  std::chrono::nanoseconds v;
};

}  // namespace

// Each occurrence appends, so repeating the flag collects every value in order, and String joins
// them with commas.
Result<void> MultiFlag::Set(std::string_view text) {
  values_.emplace_back(text);
  return {};
}

std::string MultiFlag::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ',';
    out += values_[i];
  }
  return out;
}

// By default messages go to standard error, and exit_ calls std::exit.
FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)),
      handling_(handling),
      out_(&std::cerr),
      exit_([](int status) { std::exit(status); }) {}

void FlagSet::define(std::string name, std::string usage, FlagValue& value,
                     std::unique_ptr<FlagValue> owned, std::string_view typeName,
                     std::string zeroValue, bool quoteDefault) {
  if (flags_.contains(name)) {
    // A programming error, like defining a function twice.
    *out_ << name_ << " flag redefined: " << name << std::endl;
    std::abort();
  }
  // The default text is taken from the value now, before any parsing changes it; PrintDefaults
  // compares it with zeroValue.
  Entry entry{Flag{name, std::move(usage), value.String(), &value}, std::move(owned), typeName,
              std::move(zeroValue), quoteDefault};
  flags_.emplace(std::move(name), std::move(entry));
}

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(defaultValue));
  // The pointer aims into the heap object, which moving the unique_ptr into the entry does not
  // relocate, so it stays valid while the entry holds it.
  std::string* p = &v->v;
  FlagValue& value = *v;  // stays put when the owner moves into the entry
  define(std::move(name), std::move(usage), value, std::move(v), "string", "", true);
  return p;
}

bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  auto v = std::make_unique<BoolValue>(defaultValue);
  bool* p = &v->v;
  FlagValue& value = *v;
  define(std::move(name), std::move(usage), value, std::move(v), "", "false", false);
  return p;
}

int* FlagSet::Int(std::string name, int defaultValue, std::string usage) {
  auto v = std::make_unique<IntValue>(defaultValue);
  int* p = &v->v;
  FlagValue& value = *v;
  define(std::move(name), std::move(usage), value, std::move(v), "int", "0", false);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds defaultValue,
                                            std::string usage) {
  auto v = std::make_unique<DurationValue>(defaultValue);
  std::chrono::nanoseconds* p = &v->v;
  FlagValue& value = *v;
  define(std::move(name), std::move(usage), value, std::move(v), "duration", "0s", false);
  return p;
}

void FlagSet::Var(FlagValue& value, std::string name, std::string usage) {
  // The set does not own a Var value. A boolean value gets no type word and "false" as its zero
  // text, as Bool does; any other value gets the word "value".
  const bool isBool = value.IsBool();
  define(std::move(name), std::move(usage), value, nullptr, isBool ? "" : "value",
         isBool ? "false" : "", false);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second.flag;
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  std::span<const std::string> rest = args;
  Result<void> result;
  for (;;) {
    Result<bool> seen = parseOne(rest);
    if (!seen) {
      result = std::unexpected(seen.error());
      break;
    }
    if (!*seen) break;
  }
  // The remaining arguments are whatever parseOne had not consumed when it stopped, and they are
  // stored even when parsing failed.
  args_.assign(rest.begin(), rest.end());
  if (!result && handling_ == ErrorHandling::ExitOnError) {
    out_->flush();
    exit_(result.error().Is(ErrHelp) ? 0 : 2);
  }
  return result;
}

// Consumes one flag (and its value) from the front of `rest`. False when the flags have ended.
Result<bool> FlagSet::parseOne(std::span<const std::string>& rest) {
  if (rest.empty()) return false;
  const std::string& arg = rest.front();
  // A lone "-", or any argument that does not start with '-', ends the flags and stays among the
  // remaining arguments.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      rest = rest.subspan(1);
      return false;
    }
    dashes = 2;
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Three dashes, or a name starting with '=', are syntax errors, reported before the argument is
  // consumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fail("bad flag syntax: " + arg));
  }
  rest = rest.subspan(1);

  std::optional<std::string_view> value;
  // The split is at the first '=', so "-opt=a=b" gives the value "a=b" and "-n=" gives an empty
  // value.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no flag of that name is defined; it prints the usage itself,
    // because ErrHelp does not pass through fail().
    if (name == "help" || name == "h") {
      PrintUsage();
      return std::unexpected(ErrHelp);
    }
    return std::unexpected(fail("flag provided but not defined: -" + std::string(name)));
  }
  FlagValue& flag = *it->second.flag.value;

  if (flag.IsBool()) {
    // Never takes the next argument: "-v false" is -v followed by the first non-flag.
    if (auto r = flag.Set(value.value_or("true")); !r) {
      if (value) {
        return std::unexpected(fail("invalid boolean value " + Quote(*value) + " for -" +
                                    std::string(name) + ": " + r.error().Message()));
      }
      return std::unexpected(
          fail("invalid boolean flag " + std::string(name) + ": " + r.error().Message()));
    }
    return true;
  }
  // Without '=', the next argument is taken as the value whatever it looks like, so "-name -x"
  // sets name to "-x".
  if (!value && !rest.empty()) {
    value = rest.front();
    rest = rest.subspan(1);
  }
  // A non-boolean flag given as the last argument has no value and fails.
  if (!value) return std::unexpected(fail("flag needs an argument: -" + std::string(name)));
  if (auto r = flag.Set(*value); !r) {
    return std::unexpected(fail("invalid value " + Quote(*value) + " for flag -" +
                                std::string(name) + ": " + r.error().Message()));
  }
  return true;
}

// Prints the message and then the usage before returning the Error, so every reported failure is
// also shown on the output stream.
Error FlagSet::fail(std::string message) const {
  *out_ << message << '\n';
  PrintUsage();
  return Error(std::move(message));
}

void FlagSet::PrintUsage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, entry] : flags_) {
    std::string usage = entry.flag.usage;
    std::string typeName(entry.typeName);
    // A `back-quoted` word in the usage names the value in place of the type word.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        // Example: the usage "read `file` first" gives the type word "file" and the text "read
        // file first"; an unmatched back-quote leaves both unchanged.
        typeName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
      }
    }
    std::string line = "  -" + name;
    if (!typeName.empty()) line += " " + typeName;
    // Short boolean flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      // Newlines inside the usage continue at the same indentation.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // The default is shown only when it differs from the zero text, so an empty string default or
    // an int default of 0 is omitted; string defaults are quoted.
    if (entry.flag.defValue != entry.zeroValue) {
      line += " (default ";
      line += entry.quoteDefault ? Quote(entry.flag.defValue) : entry.flag.defValue;
      line += ')';
    }
    line += '\n';
    *out_ << line;
  }
}

}  // namespace wm
