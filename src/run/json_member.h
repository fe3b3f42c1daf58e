// Reading the JSON files bundles are made of (the manifest, a request):
// text from outside, so every member is taken with its type checked and a
// failure comes back as a value.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "console/error.h"

namespace run {

using OrderedJson = nlohmann::ordered_json;

// The member's value into `out`; false when it is missing or of another type.
template <typename T>
bool TakeMember(const OrderedJson& j, const char* key, T& out) {
  if (!j.contains(key)) return false;
  try {
    out = j.at(key).get<T>();
  } catch (const OrderedJson::exception&) {
    return false;
  }
  return true;
}

// The text as one JSON object; `what` names it in the failure.
inline console::MaybeError ParseJsonObject(std::string_view text, std::string_view what, OrderedJson& j) {
  try {
    j = OrderedJson::parse(text);
  } catch (const OrderedJson::exception& e) {
    return console::Error{fmt::format("{} is not JSON: {}", what, e.what())};
  }
  if (!j.is_object()) return console::Error{fmt::format("{} is not a JSON object", what)};
  return std::nullopt;
}

}  // namespace run
