#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace wm {

enum class LogLevel { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(LogLevel level);

// Where finished log lines go. Write receives one whole record, line feed included, and must pass
// it on in one piece; it is called from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, one write call per record so that concurrent records never interleave.
std::shared_ptr<LogSink> NewStderrSink();

// Collects lines in memory (tests, diagnostics).
class StringSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One key=value pair of a record. The value keeps its kind, so that it is formatted only when the
// record is written: texts are quoted when needed, errors give their message, durations their
// FormatDuration text.
struct Attr {
  using Value =
      std::variant<std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds>;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& v) : key(std::move(k)), value(v.Message()) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::signed_integral<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}

  std::string key;
  Value value;
};

// A leveled logger writing text lines of key=value pairs:
//
//   time=2026-12-15T10:56:20.123-03:00 level=INFO msg="túnel ativo" tunel=app
//
// A cheap value: copies share the sink. With() derives a logger whose attributes lead every record
// it writes. A default-constructed Logger discards everything. Thread-safe.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink, LogLevel level = LogLevel::Info);

  static Logger Discard() { return Logger(); }

  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(LogLevel level) const { return sink_ != nullptr && level >= level_; }
  LogLevel Level() const { return level_; }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Error, msg, attrs);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel level_ = LogLevel::Info;
  // The attributes of With(), already formatted as " k=v k=v".
  std::shared_ptr<const std::string> prefix_;
};

// The process-wide logger, for code that is handed none: standard error at level Info until
// SetDefaultLogger replaces it. Returned by value, so a concurrent replacement is harmless.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

}  // namespace wm
