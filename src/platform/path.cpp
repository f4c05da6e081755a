#include "platform/files.hpp"

namespace wm::platform {
namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Length of a leading volume name ("C:"), which belongs to the directory part of a path.
size_t volumeLength(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
#else
  (void)path;
#endif
  return 0;
}

}  // namespace

const Error ErrNotExist("arquivo não existe");

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string out;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (out.empty()) {
      out = element;
      continue;
    }
    const bool endsWithSep = isSeparator(out.back());
    while (!element.empty() && isSeparator(element.front())) element.remove_prefix(1);
    if (!endsWithSep) out += kPathSeparator;
    out += element;
  }
  return out;
}

std::string DirName(std::string_view path) {
  const size_t vol = volumeLength(path);
  std::string_view rest = path.substr(vol);
  size_t end = rest.size();
  while (end > 0 && !isSeparator(rest[end - 1])) --end;  // drop the last element
  // Drop the separators before it, but keep a root separator.
  size_t dirEnd = end;
  while (dirEnd > 1 && isSeparator(rest[dirEnd - 1])) --dirEnd;
  std::string out(path.substr(0, vol));
  if (dirEnd == 0) {
    out += '.';
  } else {
    out += rest.substr(0, dirEnd);
  }
  return out;
}

}  // namespace wm::platform
