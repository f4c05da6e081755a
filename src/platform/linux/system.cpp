// Environment, host and privilege facts on Linux.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/security.hpp"

namespace wm::platform {
namespace {

Result<void> chmodTo(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    const int err = errno;
    return Fail("alterando permissões de " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

const std::string_view kSystem = "linux";

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Result<void> Setenv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    const int err = errno;
    return Fail("definindo " + std::string(name) + ": " + std::strerror(err));
  }
  return {};
}

Result<void> Unsetenv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    const int err = errno;
    return Fail("removendo " + std::string(name) + ": " + std::strerror(err));
  }
  return {};
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    const int err = errno;
    return Fail(std::string("lendo o nome da máquina: ") + std::strerror(err));
  }
  return std::string(buf);
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("lendo o caminho do programa: " + ec.message());
  return path.string();
}

bool IsElevated() { return ::geteuid() == 0; }

// New folders are made owner-only already; an existing one may be shared (a configuration kept in
// /etc, say), so it only loses the group's and others' right to add or replace files in it.
Result<void> SecureDir(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return chmodTo(path, 0700);
  return chmodTo(path, info.st_mode & 07755);
}

Result<void> SecureFile(const std::string& path) { return chmodTo(path, 0600); }

}  // namespace wm::platform
