// File operations on Windows.

#include <algorithm>
#include <utility>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_syntax.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wintext.hpp"

namespace wm::platform {
namespace {

using win32::SysError;
using win32::UniqueHandle;
using win32::Widen;

// Everyone may read, write or rename a file while it is open here, so log viewers and the
// rotation's rename are never blocked by a handle of ours.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isDirectory(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<void> writeAll(HANDLE h, std::string_view data, std::string_view path, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + written, chunk, &n, nullptr)) {
      return Fail(SysError("escrevendo", path, GetLastError()));
    }
    if (n == 0) return Fail(SysError("escrevendo", path, ERROR_WRITE_FAULT));
    written += n;
  }
  return {};
}

}  // namespace

const char kPathSeparator = '\\';

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  return 0;
}

Result<std::string> UserConfigDir() {
  std::string dir = Getenv("AppData");
  if (dir.empty()) return Fail("%AppData% não está definido");
  return dir;
}

Result<void> MakeDirs(const std::string& path) {
  const std::wstring wpath = Widen(path);
  if (isDirectory(wpath)) return {};
  const std::string parent = DirName(path);
  if (parent != path && parent != ".") {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  // Owner-only has no meaning here: a new directory inherits its parent's access list.
  if (!CreateDirectoryW(wpath.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDirectory(wpath)) return {};
    return Fail(SysError("criando diretório", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(SysError("abrindo", path, GetLastError()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(SysError("lendo", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> WritePrivateFile(const std::string& path, std::string_view data) {
  // The access list comes from the directory, which the caller secures first.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(SysError("abrindo", path, GetLastError()));
  size_t written = 0;
  if (auto r = writeAll(h.get(), data, path, written); !r) return r;
  if (!FlushFileBuffers(h.get())) return Fail(SysError("gravando no disco", path, GetLastError()));
  // Closed by hand: a failed close may mean lost data.
  if (!CloseHandle(h.release())) return Fail(SysError("fechando", path, GetLastError()));
  return {};
}

Result<void> WritePublicFile(const std::string& path, std::string_view data) {
  // Who may read it comes from the directory's access list here too.
  return WritePrivateFile(path, data);
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(SysError("renomeando", from + " para " + to, GetLastError()));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    return Fail(SysError("removendo", path, GetLastError()));
  }
  return {};
}

// handle_ holds the HANDLE as an integer; -1 is INVALID_HANDLE_VALUE, which CreateFileW returns
// on failure and never for an open file.
namespace {

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    UniqueHandle closes(asHandle(std::exchange(handle_, std::exchange(other.handle_, -1))));
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() { UniqueHandle closes(asHandle(handle_)); }

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file.
  // FILE_READ_ATTRIBUTES lets Size() ask for the length.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SysError("abrindo", path, GetLastError()));
  AppendFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  file.path_ = path;
  return file;
}

bool AppendFile::IsOpen() const { return handle_ != -1; }

Result<int64_t> AppendFile::Size() const {
  if (!IsOpen()) return Fail(SysError("lendo atributos de", path_, ERROR_INVALID_HANDLE));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) {
    return Fail(SysError("lendo atributos de", path_, GetLastError()));
  }
  return static_cast<int64_t>(size.QuadPart);
}

Result<void> AppendFile::Write(std::string_view data, size_t& written) {
  written = 0;
  if (!IsOpen()) return Fail(SysError("escrevendo", path_, ERROR_INVALID_HANDLE));
  return writeAll(asHandle(handle_), data, path_, written);
}

Result<void> AppendFile::Close() {
  if (!IsOpen()) return Fail(SysError("fechando", path_, ERROR_INVALID_HANDLE));
  if (!CloseHandle(asHandle(std::exchange(handle_, -1)))) {
    return Fail(SysError("fechando", path_, GetLastError()));
  }
  return {};
}

}  // namespace wm::platform
