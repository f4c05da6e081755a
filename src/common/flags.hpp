#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm {

// Returned by Parse in ContinueOnError mode when -h, -help or --help was given and not defined.
extern const Error ErrHelp;

// The value behind a flag. Set parses one occurrence from the command line; String gives the text
// shown as the default in the usage text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag takes no argument of its own: "-v" alone means "-v=true".
  virtual bool IsBool() const { return false; }
};

// A repeatable flag: every occurrence appends its value, as given, in command-line order.
class MultiFlag final : public FlagValue {
 public:
  Result<void> Set(std::string_view text) override;
  // The values joined with ",".
  std::string String() const override;
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

enum class ErrorHandling {
  ContinueOnError,  // Parse returns the error
  ExitOnError,      // status 2 for a bad flag, 0 for help
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the value's text form when it was defined
  FlagValue* value;
};

// A set of command-line flags, written with one or two dashes ("-edge x", "--edge=x", "-v").
// Parsing stops at the first argument that is not a flag, or after a lone "--". On a bad flag the
// message and then the usage text go to the output (standard error unless SetOutput).
//
// The pointers returned by the definition functions stay valid as long as the set.
class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string name, std::string defaultValue, std::string usage);
  bool* Bool(std::string name, bool defaultValue, std::string usage);
  int* Int(std::string name, int defaultValue, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds defaultValue,
                                     std::string usage);
  // A flag backed by a value the caller owns and keeps alive; its current text is the default.
  void Var(FlagValue& value, std::string name, std::string usage);

  Result<void> Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  const std::string& Name() const { return name_; }
  const Flag* Lookup(std::string_view name) const;

  void SetOutput(std::ostream& out) { out_ = &out; }
  // Replaces std::exit in ExitOnError mode (tests). If it returns, Parse returns the error.
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // "Usage of <name>:" and the flag list.
  void PrintUsage() const;
  // The flag list alone, sorted by name, each flag with its type word, usage and default.
  void PrintDefaults() const;

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<FlagValue> owned;  // the built-in kinds
    std::string_view typeName;         // shown after the name; empty for booleans
    std::string zeroValue;             // a default with this text is not shown
    bool quoteDefault = false;
  };

  void define(std::string name, std::string usage, FlagValue& value,
              std::unique_ptr<FlagValue> owned, std::string_view typeName, std::string zeroValue,
              bool quoteDefault);
  Result<bool> parseOne(std::span<const std::string>& rest);
  Error fail(std::string message) const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Entry, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_;
  std::function<void(int)> exit_;
};

}  // namespace wm
