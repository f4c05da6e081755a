/*
 * Formats log records as one text line of key=value pairs and hands each line to a sink. Log
 * writes time, level and msg, then the prefix that With() rendered earlier, then the call's own
 * attributes, and sends the finished line in one Write. Texts are quoted only when NeedsQuoting
 * says so; doubles go through appendFloat and durations through FormatDuration. A process-wide
 * default logger sits in a mutex-guarded static slot and is copied out on every read.
 */
#include "common/logger.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/duration.hpp"
#include "common/quote.hpp"
#include "common/timefmt.hpp"
#include "platform/sys.hpp"

namespace wm {
namespace {

class StderrSink final : public LogSink {
 public:
  void Write(std::string_view line) override { platform::WriteStderr(line); }
};

void appendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// The shortest text that reads back as the same double, in exponent form when the exponent is
// below -4 or at least 6: 0.5, 123456, 1e+06, 1.5e-05.
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Scientific form gives the shortest round-trip digits as d.ddde±XX, which the code below lays
  // out again.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // For "1.5e-05", digits becomes "15"; the exponent text after the sign is "05", read as 5 and
  // negated to -5.
  if (e > 1) digits += sci.substr(2, e - 2);
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;

  // The example -5 lands here and prints "1.5e-05"; a one-digit exponent is padded to two.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    if (std::abs(exp) < 10) out += '0';
    out += std::to_string(std::abs(exp));
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  }
}

void appendAttr(std::string& out, const Attr& attr) {
  out += ' ';
  appendText(out, attr.key);
  out += '=';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatDuration(v);
        } else {
          // The remaining alternatives, int64_t and uint64_t, are written with std::to_string.
          out += std::to_string(v);
        }
      },
      attr.value);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

std::shared_ptr<LogSink> NewStderrSink() { return std::make_shared<StderrSink>(); }

void StringSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
}

std::string StringSink::Contents() const {
  std::lock_guard lock(mu_);
  return text_;
}

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level)
    : sink_(std::move(sink)), level_(level) {}

// The copy shares the sink. The old prefix string is copied and extended, never changed in place,
// so the original logger and any other copies keep their own attributes.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger derived = *this;
  std::string prefix = prefix_ ? *prefix_ : std::string();
  for (const Attr& a : attrs) appendAttr(prefix, a);
  derived.prefix_ = std::make_shared<const std::string>(std::move(prefix));
  return derived;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // A disabled level or a missing sink returns before the clock is read or anything is formatted.
  if (!Enabled(level)) return;
  // The whole record is assembled first: the sink gets it in a single write.
  std::string line = "time=";
  line += FormatLogTime(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  appendText(line, msg);
  if (prefix_) line += *prefix_;
  for (const Attr& a : attrs) appendAttr(line, a);
  line += '\n';
  sink_->Write(line);
}

namespace {

struct DefaultSlot {
  std::mutex mu;
  Logger logger{NewStderrSink(), LogLevel::Info};
};

DefaultSlot& defaultSlot() {
  // A function-local static is built on first use, even when several threads arrive at once; the
  // mutex only guards later reads and replacements.
  static DefaultSlot slot;
  return slot;
}

}  // namespace

Logger DefaultLogger() {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  // A copy, so the caller keeps the old sink alive even if SetDefaultLogger runs right after.
  return slot.logger;
}

void SetDefaultLogger(Logger logger) {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  slot.logger = std::move(logger);
}

}  // namespace wm
