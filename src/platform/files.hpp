#pragma once

// Paths and the few file operations the agent's own files need. Paths are UTF-8 text; on Windows
// both "\" and "/" separate their elements.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform {

// Every file operation that fails because the file or a directory on its path does not exist
// wraps this value, so callers can test for it with Is().
extern const Error ErrNotExist;

// The elements joined with the system's separator; empty elements are skipped and no separator is
// doubled where two elements meet.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything but the last element, without trailing separators: "/a/b/c.json" gives "/a/b",
// "/c.json" gives "/", "c.json" gives ".".
std::string DirName(std::string_view path);

// Between our UTF-8 paths and std::filesystem's (which reads a plain string in the ANSI code page
// on Windows).
std::filesystem::path FsPath(std::string_view text);
std::string PathText(const std::filesystem::path& path);

// Whether something is at `path` whose metadata can be read (a symbolic link counts as itself).
bool Exists(const std::string& path);

// `path` made absolute against the current directory; unchanged when that fails.
std::string AbsolutePath(const std::string& path);

// The per-user configuration directory the system names ($XDG_CONFIG_HOME or ~/.config on Linux,
// %AppData% on Windows); fails when the system names none.
Result<std::string> UserConfigDir();

// Creates `path` and any missing parents; directories it creates are owner-only (0700) where the
// system has permission bits. An existing directory is left as it is.
Result<void> MakeDirs(const std::string& path);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path`, owner-only (0600) where the system has permission bits, writes all
// of `data` and flushes it to the disk before closing.
Result<void> WritePrivateFile(const std::string& path, std::string_view data);

// As WritePrivateFile, but readable by every user (0644) where the system has permission bits: for
// files that hold no secret and that programs of other users read.
Result<void> WritePublicFile(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing `to` if it exists. Readers see the old file or the new one.
Result<void> RenameReplacing(const std::string& from, const std::string& to);

// Deletes a file.
Result<void> RemoveFile(const std::string& path);

// A file opened for appending. Move-only; the destructor closes it.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `path` write-only for appending, creating it owner-only (0600) when missing.
  static Result<AppendFile> Open(const std::string& path);

  bool IsOpen() const;
  // The file's current size in bytes.
  Result<int64_t> Size() const;
  // Writes all of `data` at the end of the file. `written` receives the number of bytes that
  // reached the file, also when the write fails part way.
  Result<void> Write(std::string_view data, size_t& written);
  // Closes the file; closing a closed file fails.
  Result<void> Close();

 private:
  // The system's handle (a descriptor, or a HANDLE); -1, which neither system hands out for an
  // open file, when closed.
  std::intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace wm::platform
