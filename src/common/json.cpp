/*
 * Holds the non-template helpers behind the JSON binding: the type-mismatch error, ASCII
 * case-insensitive key matching, and dump and parse wrappers that report bad input without
 * throwing.
 */
#include "common/json.hpp"

namespace wm {

namespace jsondetail {

Error TypeError(std::string_view key, const Json& value) {
  std::string message = "json: valor do tipo ";
  message += value.type_name();
  // An empty key means the value was the top-level record itself, so the message names no field.
  if (key.empty()) {
    message += " não cabe no registro";
  } else {
    message += " inválido para \"";
    message += key;
    message += "\"";
  }
  return Error(std::move(message));
}

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace jsondetail

std::string DumpJson(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonIndented(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  // No callback and exceptions turned off: malformed text yields a discarded value instead of
  // throwing.
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return Fail("json: texto inválido");
  return json;
}

}  // namespace wm
