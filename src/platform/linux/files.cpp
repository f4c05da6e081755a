// File operations on Linux.

#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/env.hpp"
#include "platform/path_syntax.hpp"

namespace wm::platform {
namespace {

// "<what> <path>: <system message>", recognisable as ErrNotExist when the system says so.
Error sysError(std::string_view what, std::string_view path, int err) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  // Only ENOENT is wrapped, so callers can test for ErrNotExist; every other code, including the
  // ENOTDIR and EIO passed in by this file's own checks, gives a plain error.
  if (err == ENOENT) return Error::Wrap(std::move(message), ErrNotExist);
  return Error(std::move(message));
}

Result<void> closeFd(int fd, std::string_view path) {
  // After EINTR Linux has closed the descriptor already; retrying could close someone else's.
  if (::close(fd) != 0 && errno != EINTR) return Fail(sysError("fechando", path, errno));
  return {};
}

// Writes all of `data`; `written` counts what reached the file.
Result<void> writeAll(int fd, std::string_view data, std::string_view path, size_t& written) {
  // Reset first, so on failure `written` holds what got through before the error: for example,
  // 4096 of 10000 bytes written and then ENOSPC leaves it at 4096.
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("escrevendo", path, errno));
    }
    // A zero-byte write for a nonempty request would loop forever, so it is reported as EIO
    // instead.
    if (n == 0) return Fail(sysError("escrevendo", path, EIO));
    written += static_cast<size_t>(n);
  }
  return {};
}

// An empty value counts as not absolute, so an unset variable falls through to $HOME.
bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

const char kPathSeparator = '/';

bool IsPathSeparator(char c) { return c == '/'; }

// Linux paths have no volume prefix, so the length is 0 for every path.
size_t VolumeLength(std::string_view) { return 0; }

Result<std::string> UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is to be ignored, as the base-directory convention says.
  const std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (isAbsolute(xdg)) return xdg;
  const std::string home = Getenv("HOME");
  if (home.empty()) return Fail("nem $XDG_CONFIG_HOME nem $HOME estão definidos");
  return JoinPath({home, ".config"});
}

Result<void> MakeDirs(const std::string& path) {
  struct stat st {};
  // An existing directory is success at once, and an existing non-directory fails with ENOTDIR;
  // otherwise the parents are made first.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(sysError("criando diretório", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // The recursion stops at "/", at ".", and at any path that is its own parent, so both absolute
  // and relative paths end.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  // Each level is made 0700, less the umask, so only the owner can enter the directories created
  // here.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(sysError("criando diretório", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  // Reads until read returns 0 instead of trusting a size taken beforehand, so the result holds
  // everything present up to end of file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("abrindo", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, so close cannot change the errno the message reports.
      const Error err = sysError("lendo", path, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Result<void> writeWithMode(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW: a link planted at the name must not redirect the data elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(sysError("abrindo", path, errno));
  // Closes the descriptor on every failure after open, ignoring the close result so that the first
  // error is the one reported.
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    return Fail(std::move(err));
  };
  // A file left over from earlier keeps its old mode through O_TRUNC, and the umask may have taken
  // bits from a new one: set the mode asked for either way.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("lendo atributos de", path, errno));
  // Only the permission bits are compared, and fchmod runs only when they differ from `mode`.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return fail(sysError("ajustando permissões de", path, errno));
  }
  size_t written = 0;
  if (auto r = writeAll(fd, data, path, written); !r) return fail(r.error());
  // Success therefore means the data was flushed to disk. The file was truncated first, so a
  // failure part way leaves it short.
  if (::fsync(fd) != 0) return fail(sysError("gravando no disco", path, errno));
  return closeFd(fd, path);
}

}  // namespace

Result<void> WritePrivateFile(const std::string& path, std::string_view data) {
  return writeWithMode(path, data, 0600);
}

Result<void> WritePublicFile(const std::string& path, std::string_view data) {
  return writeWithMode(path, data, 0644);
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  // The message names both paths, as "from para to".
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(sysError("renomeando", from + " para " + to, errno));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(sysError("removendo", path, errno));
  return {};
}

// The source is left at -1, so its destructor and Close do nothing to the moved descriptor.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Assigning over an open file closes it first; self-assignment is left untouched.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // With O_APPEND every write lands at the current end. Unlike writeWithMode, an existing file
  // keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("abrindo", path, errno));
  AppendFile file;
  file.handle_ = fd;
  file.path_ = path;
  return file;
}

bool AppendFile::IsOpen() const { return handle_ >= 0; }

Result<int64_t> AppendFile::Size() const {
  // A closed or moved-from file reports EBADF rather than calling fstat on -1.
  if (handle_ < 0) return Fail(sysError("lendo atributos de", path_, EBADF));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Fail(sysError("lendo atributos de", path_, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<void> AppendFile::Write(std::string_view data, size_t& written) {
  written = 0;
  if (handle_ < 0) return Fail(sysError("escrevendo", path_, EBADF));
  return writeAll(static_cast<int>(handle_), data, path_, written);
}

Result<void> AppendFile::Close() {
  if (handle_ < 0) return Fail(sysError("fechando", path_, EBADF));
  // The handle is set to -1 before closing, so a second Close fails with EBADF and the destructor
  // never closes it again, even when this close failed.
  return closeFd(static_cast<int>(std::exchange(handle_, -1)), path_);
}

}  // namespace wm::platform
