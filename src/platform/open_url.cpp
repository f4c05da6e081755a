// The browser through the desktop's URL handler, on any system.

#include <algorithm>
#include <cctype>

#include "platform/host.hpp"
#include "platform/process.hpp"

namespace wm::platform {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool isWebURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithNoCase(url, scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

}  // namespace

Result<void> OpenURL(const std::string& url) {
  if (!isWebURL(url)) return Fail("endereço não é http nem https: " + url);
  if (kSystem == "windows") return StartProgram("rundll32", {"url.dll,FileProtocolHandler", url});
  return StartProgram("xdg-open", {url});
}

}  // namespace wm::platform
