/*
 * UTF-8/UTF-16 conversion and system error texts for the Windows code: each conversion measures
 * first, then converts into a string of exactly that size, and SysError builds its message on
 * SystemMessage.
 */
#include "platform/win32/wintext.hpp"

#include "platform/files.hpp"

namespace wm::platform::win32 {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed measurement gives an empty string, the same as empty input.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t buf[512];
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]), nullptr);
  // When the system has no text for the code, the number itself is reported.
  if (n == 0) return "erro do Windows " + std::to_string(code);
  std::wstring_view text(buf, n);
  // Trailing carriage returns, line feeds and spaces are trimmed so the text fits inside a longer
  // message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return Narrow(text);
}

Error SysError(std::string_view what, std::string_view path, DWORD code) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += SystemMessage(code);
  // Missing files and missing directories both wrap ErrNotExist, so callers can test for absence
  // without knowing the code.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrap(std::move(message), ErrNotExist);
  }
  return Error(std::move(message));
}

}  // namespace wm::platform::win32
