// Decoding the service's JSON bodies into records: members a record does not
// name are ignored, absent (or null) members leave the field empty, and a
// member of the wrong type, an empty body or a body that is not JSON is a
// decode failure.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.h"
#include "service/request.h"

namespace service {

using Json = nlohmann::json;

// What a record's reader throws when a member has the wrong type.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Readers of one member each, for the records' from_json functions.
void Member(const Json& object, const char* key, std::string& out);
void Member(const Json& object, const char* key, int64_t& out);
void Member(const Json& object, const char* key, bool& out);

template <class Record>
void Member(const Json& object, const char* key, Record& out);

template <class Record>
void Member(const Json& object, const char* key, std::vector<Record>& out);

// The member's value when it is present and not null.
const Json* PresentMember(const Json& object, const char* key);
// Throws DecodeError unless the value is an object (or null).
void ExpectObject(const Json& value, std::string_view what);

// Parses the text and fills a record through the reader; the decoder's own
// message comes back on failure.
console::MaybeError DecodeJSON(std::string_view text, const std::function<void(const Json&)>& fill);

inline constexpr const char* readingResponseMsg = "there is an error reading the response from KAVO Update";
inline constexpr const char* processingResponseMsg = "there is an error processing the response from KAVO Update";

// The body, or the end of the process when it could not be read whole.
std::string ReadResponseBody(Response& response);
[[noreturn]] void failedToProcess(const console::Error& decoderError);
// The service's error body of a refusal. A body that does not decode goes to
// the verbose log, and the connection advice ends the process.
ErrorResponse ReadErrorBody(Response& response);
// A refusal that carries the service's error body: its message (made safe
// for the terminal) ends the process as the keyword line. A body that does
// not decode goes to the verbose log, and the connection advice ends it.
[[noreturn]] void ExitWithErrorBody(Response& response);

// Any failure ends the process with the connection advice.
template <class Record>
void ProcessResponseFromServer(Response& response, Record& target) {
  const std::string body = ReadResponseBody(response);
  if (auto err = DecodeJSON(body, [&](const Json& j) { from_json(j, target); })) failedToProcess(*err);
}

// A decode failure comes back as an error instead.
template <class Record>
console::MaybeError ProcessServerResponse(Response& response, Record& target) {
  const std::string body = ReadResponseBody(response);
  if (DecodeJSON(body, [&](const Json& j) { from_json(j, target); })) {
    return console::Error{processingResponseMsg};
  }
  return std::nullopt;
}

void from_json(const Json& j, ErrorEle& out);
void from_json(const Json& j, ErrorResponse& out);

template <class Record>
void Member(const Json& object, const char* key, Record& out) {
  if (const Json* value = PresentMember(object, key)) {
    ExpectObject(*value, key);
    from_json(*value, out);
  }
}

template <class Record>
void Member(const Json& object, const char* key, std::vector<Record>& out) {
  const Json* value = PresentMember(object, key);
  if (value == nullptr) return;
  if (!value->is_array()) throw DecodeError(std::string("member \"") + key + "\" is not an array");
  out.clear();
  for (const Json& item : *value) {
    Record record{};
    if constexpr (std::is_same_v<Record, std::string>) {
      if (!item.is_string()) throw DecodeError(std::string("member \"") + key + "\" holds a non-string");
      record = item.get<std::string>();
    } else {
      ExpectObject(item, key);
      from_json(item, record);
    }
    out.push_back(std::move(record));
  }
}

}  // namespace service
