#include "platform/files.hpp"
#include "platform/path_syntax.hpp"

namespace wm::platform {

std::filesystem::path FsPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

bool Exists(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(FsPath(path), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto full = std::filesystem::absolute(FsPath(path), ec);
  return ec ? path : PathText(full);
}

const Error ErrNotExist("arquivo não existe");

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string out;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (out.empty()) {
      out = element;
      continue;
    }
    const bool endsWithSep = IsPathSeparator(out.back());
    while (!element.empty() && IsPathSeparator(element.front())) element.remove_prefix(1);
    if (!endsWithSep) out += kPathSeparator;
    out += element;
  }
  return out;
}

std::string DirName(std::string_view path) {
  const size_t vol = VolumeLength(path);
  std::string_view rest = path.substr(vol);
  size_t end = rest.size();
  while (end > 0 && !IsPathSeparator(rest[end - 1])) --end;  // drop the last element
  // Drop the separators before it, but keep a root separator.
  size_t dirEnd = end;
  while (dirEnd > 1 && IsPathSeparator(rest[dirEnd - 1])) --dirEnd;
  std::string out(path.substr(0, vol));
  if (dirEnd == 0) {
    out += '.';
  } else {
    out += rest.substr(0, dirEnd);
  }
  return out;
}

}  // namespace wm::platform
