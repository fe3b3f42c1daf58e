/*
 * Reads JSON bodies into records and turns what goes wrong into an error or the end of the
 * process. DecodeJSON parses the text and runs the record's reader, which calls Member for each
 * field. A wrong type is thrown as DecodeError from inside the reader, and DecodeJSON catches it
 * and returns its message. ReadResponseBody comes before decoding and ends the process when the
 * transfer failed.
 */
#include "service/decode.h"

#include <limits>

#include "console/exits.h"
#include "console/log.h"
#include "console/output.h"

namespace service {

namespace {

[[noreturn]] void wrongType(const char* key, const Json& value, const char* wanted) {
  throw DecodeError(std::string("member \"") + key + "\" is " + value.type_name() + ", not " + wanted);
}

}  // namespace

// The pointer leads into `object` and is valid no longer than it. A value that is not an object
// has no members, so a body of null leaves the record's fields as they were.
const Json* PresentMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void ExpectObject(const Json& value, std::string_view what) {
  if (!value.is_object() && !value.is_null()) {
    throw DecodeError(std::string(what) + " is " + value.type_name() + ", not an object");
  }
}

void Member(const Json& object, const char* key, std::string& out) {
  if (const Json* value = PresentMember(object, key)) {
    if (!value->is_string()) wrongType(key, *value, "a string");
    out = value->get<std::string>();
  }
}

void Member(const Json& object, const char* key, int64_t& out) {
  if (const Json* value = PresentMember(object, key)) {
    // is_number_integer also holds for unsigned values, so these are tested first:
    // 9223372036854775808 is refused here instead of turning negative. A value such as 1.0 is a
    // float and is refused below.
    if (value->is_number_unsigned()) {
      const auto u = value->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) wrongType(key, *value, "a 64-bit integer");
      out = static_cast<int64_t>(u);
    } else if (value->is_number_integer()) {
      out = value->get<int64_t>();
    } else {
      wrongType(key, *value, "an integer");
    }
  }
}

void Member(const Json& object, const char* key, bool& out) {
  if (const Json* value = PresentMember(object, key)) {
    if (!value->is_boolean()) wrongType(key, *value, "a boolean");
    out = value->get<bool>();
  }
}

console::MaybeError DecodeJSON(std::string_view text, const std::function<void(const Json&)>& fill) {
  try {
    const Json j = Json::parse(text);
    ExpectObject(j, "the body");
    fill(j);
  } catch (const Json::exception& e) {
    // The parser quotes the text it choked on; a body may carry a token.
    std::string text = e.what();
    if (auto at = text.find("; last read: "); at != std::string::npos) text.erase(at);
    return console::Error{text};
  } catch (const DecodeError& e) {
    return console::Error{e.what()};
  }
  return std::nullopt;
}

// Moves the body out, so it can be taken only once from a response.
std::string ReadResponseBody(Response& response) {
  if (response.BodyError) {
    console::Logln(readingResponseMsg);
    console::HandleUnableToConnectErrorAndExit(response.BodyError);
  }
  return std::move(response.Body);
}

void failedToProcess(const console::Error& decoderError) {
  console::Logln(processingResponseMsg);
  console::Logln(decoderError.Text);
  console::HandleUnableToConnectErrorAndExit();
}

ErrorResponse ReadErrorBody(Response& response) {
  ErrorResponse error;
  if (auto err = ProcessServerResponse(response, error)) {
    console::Logln(err->Text);
    console::HandleUnableToConnectErrorAndExit();
  }
  return error;
}

// A body of {} decodes too, and the message is then empty.
void ExitWithErrorBody(Response& response) {
  console::HandleErrorAndExit(console::SafeText(ReadErrorBody(response).Error.Message));
}

void from_json(const Json& j, ErrorEle& out) {
  Member(j, "code", out.Code);
  Member(j, "message", out.Message);
}

void from_json(const Json& j, ErrorResponse& out) { Member(j, "error", out.Error); }

}  // namespace service
