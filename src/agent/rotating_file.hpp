#pragma once

// The service's log file: appends to one file and, when the next write would take it past a size
// limit, moves it aside to a single older generation (path + ".1") and starts a new one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "platform/files.hpp"

namespace wm::agent {

// The limit the run command uses in service mode: 10 MiB.
inline constexpr int64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;

class RotatingFile {
 public:
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  const std::string& Path() const { return path_; }
  int64_t MaxBytes() const { return maxBytes_; }

  // Appends all of `data` to the current file, rotating first when it would take a non-empty file
  // past MaxBytes; a write is never split between two files. Returns the byte count. On a failed
  // write the bytes that did reach the file still count towards the size. Thread-safe.
  Result<size_t> Write(std::string_view data);

  // Closes the current file. Later writes fail.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path,
                                                                int64_t maxBytes);
  RotatingFile(std::string path, int64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

  // Opens path_ for appending and takes its size; on failure file_ and size_ stay as they were.
  Result<void> open();

  const std::string path_;
  const int64_t maxBytes_;
  std::mutex mu_;
  platform::AppendFile file_;  // guarded by mu_
  int64_t size_ = 0;           // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

// Creates the parent directories (owner-only) and opens the file at `path`, continuing after any
// existing content, whose size counts towards `maxBytes`.
Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t maxBytes);

// "logs/agent.log" in the directory of DefaultConfigPath().
std::string DefaultLogPath();

// A log sink that writes each record into `file`. Write errors are dropped: a full disk loses log
// lines but never stops the agent.
std::shared_ptr<LogSink> NewRotatingFileSink(std::shared_ptr<RotatingFile> file);

}  // namespace wm::agent
