#include "platform/command_line.hpp"

namespace wm::platform {

std::string QuoteArgument(std::string_view text) {
  if (text.empty()) return "\"\"";
  const bool wrap = text.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 2);
  if (wrap) out += '"';
  size_t backslashes = 0;  // the run just copied
  for (const char c : text) {
    if (c == '"') {
      out.append(backslashes + 1, '\\');  // the run doubled, and one for the quote itself
      backslashes = 0;
    } else {
      backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string BuildCmdLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const auto& arg : args) line += ' ' + QuoteArgument(arg);
  return line;
}

}  // namespace wm::platform
