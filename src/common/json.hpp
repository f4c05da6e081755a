#pragma once

// The JSON binding layer. A record declares its fields once, as a table:
//
//   template <> struct JsonFields<TunnelSpec> {
//     static constexpr auto fields = std::make_tuple(
//         JsonField("name", &TunnelSpec::Name), JsonField("port", &TunnelSpec::Port, kOmitEmpty));
//   };
//
// and gets the agreed rules: keys in table order on output, empty values left out where marked;
// on input unknown keys are ignored, keys match without regard to case (an exact match wins), null
// and absent keys leave the field as it is, and a wrong JSON type fails the whole message.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace wm {

using Json = nlohmann::ordered_json;

inline constexpr bool kOmitEmpty = true;

template <class Record, class Member>
struct JsonField {
  constexpr JsonField(const char* key, Member Record::*member, bool omitEmpty = false)
      : key(key), member(member), omitEmpty(omitEmpty) {}
  const char* key;
  Member Record::*member;
  bool omitEmpty;
};

template <class T>
struct JsonFields;

template <class T>
concept JsonRecord = requires {
  JsonFields<T>::fields;
};

namespace jsondetail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

Error TypeError(std::string_view key, const Json& value);
bool KeyEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

}  // namespace jsondetail

template <class T>
Json ToJson(const T& value);

template <class T>
Result<void> FromJson(const Json& json, T& out, std::string_view key = "");

template <class T>
Json ToJson(const T& value) {
  using jsondetail::IsOptional;
  using jsondetail::IsVector;
  if constexpr (JsonRecord<T>) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if (field.omitEmpty && jsondetail::IsEmpty(member)) return;
                object[field.key] = ToJson(member);
              }(),
              ...);
        },
        JsonFields<T>::fields);
    return object;
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(ToJson(item));
    return array;
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToJson(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

template <class T>
Result<void> FromJson(const Json& json, T& out, std::string_view key) {
  using jsondetail::IsOptional;
  using jsondetail::IsVector;
  using jsondetail::TypeError;
  if (json.is_null()) return {};
  if constexpr (JsonRecord<T>) {
    if (!json.is_object()) return Fail(TypeError(key, json));
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& name = it.key();
      // An exact match wins over a case-insensitive one.
      bool exact = false;
      std::apply([&](const auto&... field) { ((exact = exact || name == field.key), ...); },
                 JsonFields<T>::fields);
      Result<void> result;
      bool done = false;
      std::apply(
          [&](const auto&... field) {
            (
                [&] {
                  if (done) return;
                  bool match = exact ? name == field.key : jsondetail::KeyEquals(name, field.key);
                  if (!match) return;
                  done = true;
                  result = FromJson(it.value(), out.*(field.member), field.key);
                }(),
                ...);
          },
          JsonFields<T>::fields);
      if (!result) return result;
    }
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) return Fail(TypeError(key, json));
    T items;
    items.reserve(json.size());
    for (const auto& element : json) {
      typename T::value_type item{};
      if (auto r = FromJson(element, item, key); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto r = FromJson(json, inner, key); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return Fail(TypeError(key, json));
    out = json.template get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return Fail(TypeError(key, json));
    out = json.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (json.is_number_unsigned()) {
      auto v = json.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeError(key, json));
      out = static_cast<T>(v);
      return {};
    }
    if (json.is_number_integer()) {
      auto v = json.template get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 &&
           static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return Fail(TypeError(key, json));
      out = static_cast<T>(v);
      return {};
    }
    return Fail(TypeError(key, json));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!json.is_number()) return Fail(TypeError(key, json));
    out = json.template get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    out = json;
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type without a JSON binding");
  }
}

// Compact JSON text; invalid UTF-8 in texts becomes U+FFFD instead of failing.
std::string DumpJson(const Json& json);
// The same text spread over lines, each nesting level indented by `indent` blanks more, with ": "
// after keys and no line break after the last brace (the layout of files people may edit).
std::string DumpJsonIndented(const Json& json, int indent = 2);

template <class T>
std::string EncodeJson(const T& value) {
  return DumpJson(ToJson(value));
}

Result<Json> ParseJson(std::string_view text);

template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  T value{};
  if (auto r = FromJson(*json, value); !r) return Fail(r.error());
  return value;
}

}  // namespace wm
