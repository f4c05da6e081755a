// Copying the running program (and what it loads) to the service's fixed place. A running program
// file cannot be overwritten in place (Windows refuses, Linux would change the text under the
// running service), so the copy goes to a new file that is then renamed over the old one; Install
// stops the service first.

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "service/service.hpp"

namespace wm::service {

namespace fs = std::filesystem;

namespace {

using platform::FsPath;
using platform::PathText;

Error fsError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return Error(std::string(what) + " " + path + ": " + ec.message());
}

}  // namespace

Result<bool> SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = fs::equivalent(FsPath(a), FsPath(b), ec);
  // Either side missing or unreadable: different files, so the caller copies.
  if (ec) return false;
  return same;
}

Result<std::string> InstallBinary(const std::string& dest) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return InstallFile(*exe, dest);
}

Result<std::string> InstallFile(const std::string& from, const std::string& dest) {
  std::error_code ec;
  fs::path source = fs::canonical(FsPath(from), ec);
  if (ec) source = FsPath(from);

  if (auto same = SameFile(PathText(source), dest); same && *same) return dest;

  const fs::path target = FsPath(dest);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    // The folders made here get 0755 whatever the umask: every user may run the program.
    std::vector<fs::path> missing;
    for (fs::path dir = parent; !dir.empty() && !fs::exists(dir, ec); dir = dir.parent_path()) {
      missing.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    ec.clear();
    fs::create_directories(parent, ec);
    if (ec) return Fail(fsError("criando diretório", PathText(parent), ec));
    for (const auto& dir : missing) {
      fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
    }
  }

  const std::string tmp = dest + ".new";
  // A partial copy left by an earlier failure is overwritten.
  ec.clear();
  fs::copy_file(source, FsPath(tmp), fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fsError("copiando o programa para", tmp, ec));
  fs::permissions(FsPath(tmp), fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return Fail(fsError("mudando as permissões de", tmp, ec));

  fs::rename(FsPath(tmp), target, ec);
  if (ec)
    return Fail(Error::Wrap("substituindo " + dest + ": " + ec.message(), Error(ec.message())));
  return dest;
}

}  // namespace wm::service
