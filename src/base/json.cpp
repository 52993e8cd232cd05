/*
 * Wraps the JSON library so that no parse exception leaves this module; decode failures become
 * Errors starting with "invalid JSON: ". JsonObjectReader is used as a chain: each reader call
 * looks its member up through findMember and writes the field only on a match of the right type.
 * Once an error is recorded, later calls do nothing, so status() reports the first error.
 */
#include "base/json.h"

#include <sstream>

#include "base/text.h"

namespace quorvane::base {
namespace {

Error decodeError(std::string_view detail) {
  return Error("invalid JSON: " + std::string(detail));
}

// The parser's message without its "[json.exception...]" tag and without the "; last read:"
// excerpt, which quotes the input and so could show part of a secret.
std::string parserMessage(std::string_view what) {
  if (what.substr(0, 1) == "[") {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  // When there is no excerpt, find gives npos and substr keeps the whole message.
  return std::string(what.substr(0, what.find("; last read:")));
}

std::string typeName(const Json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

}  // namespace

Result<Json> decodeFirstValue(std::string_view text) {
  // The stream operator reads one value and stops, so anything after it is never parsed.
  std::istringstream in{std::string(text)};
  Json doc;
  try {
    in >> doc;
  } catch (const Json::exception& e) {
    // Converted at the library edge: nothing is thrown past this module.
    return decodeError(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                           ? "unexpected end of input"
                           : parserMessage(e.what()));
  }
  return doc;
}

Result<Json> decodeWhole(std::string_view text) {
  // With exceptions turned off, a parse failure gives a discarded value instead of a throw;
  // trailing non-blank text also discards it. The message is generic, so no part of the input is
  // quoted.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return decodeError("not a single JSON value");
  return doc;
}

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match wins. Otherwise members are scanned in ascending key order: with "EMAIL" and
  // "Email" both present, a lookup of "email" finds "EMAIL", because 'M' sorts before 'm'.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  std::string folded = toLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (toLower(it.key()) == folded) return &it.value();
  }
  return nullptr;
}

JsonObjectReader::JsonObjectReader(const Json& doc) : doc_(doc) {
  // A null document is not an error; findMember returns nullptr for a non-object, so every reader
  // leaves its field unchanged.
  if (!doc.is_object() && !doc.is_null()) {
    status_ = decodeError("expected an object, got " + typeName(doc));
  }
}

const Json* JsonObjectReader::member(std::string_view key) {
  // After the first failure no member is looked up, which keeps the first error and leaves later
  // outputs untouched.
  if (!status_) return nullptr;
  const Json* value = findMember(doc_, key);
  // A null member is treated the same as a missing one.
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

void JsonObjectReader::fail(std::string_view key, std::string_view want, const Json& got) {
  status_ = decodeError("member \"" + std::string(key) + "\" should be " + std::string(want) +
                        ", got " + typeName(got));
}

JsonObjectReader& JsonObjectReader::text(std::string_view key, std::string& out) {
  const Json* value = member(key);
  if (value == nullptr) return *this;
  if (!value->is_string()) {
    fail(key, "a string", *value);
    return *this;
  }
  out = value->get<std::string>();
  return *this;
}

JsonObjectReader& JsonObjectReader::integer(std::string_view key, std::int64_t& out) {
  const Json* value = member(key);
  if (value == nullptr) return *this;
  // Floating-point values such as 1.0 fail the integer test, and unsigned values above INT64_MAX,
  // such as 9223372036854775808, are rejected instead of wrapped.
  bool fits = value->is_number_integer() &&
              (!value->is_number_unsigned() || value->get<std::uint64_t>() <= INT64_MAX);
  if (fits) {
    out = value->get<std::int64_t>();
    return *this;
  }
  fail(key, "an integer", *value);
  return *this;
}

JsonObjectReader& JsonObjectReader::boolean(std::string_view key, bool& out) {
  const Json* value = member(key);
  if (value == nullptr) return *this;
  if (!value->is_boolean()) {
    fail(key, "a boolean", *value);
    return *this;
  }
  out = value->get<bool>();
  return *this;
}

}  // namespace quorvane::base
