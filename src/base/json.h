#pragma once
// Reading service replies and stored files: members matched without regard to case, unknown
// members ignored, a member of the wrong type is a decode error, null leaves a field as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quorvane::base {

// Objects keep their members in ascending key order, which every JSON this program writes needs.
using Json = nlohmann::json;

// The first JSON value of `text`; whatever follows it is not looked at.
Result<Json> decodeFirstValue(std::string_view text);
// `text` must hold exactly one JSON value, with nothing but white space around it.
Result<Json> decodeWhole(std::string_view text);

// Reads members of one decoded object into plain fields. A null document counts as an empty
// object; any other non-object is an error.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const Json& doc);

  // Each reader leaves `out` unchanged when the member is missing or null.
  JsonObjectReader& text(std::string_view key, std::string& out);
  JsonObjectReader& integer(std::string_view key, std::int64_t& out);
  JsonObjectReader& boolean(std::string_view key, bool& out);

  // The first error met, if any.
  Status status() const { return status_; }

 private:
  const Json* member(std::string_view key);
  void fail(std::string_view key, std::string_view want, const Json& got);

  const Json& doc_;
  Status status_;
};

// The member named `key`: an exact match first, else the first whose name equals it without
// regard to case. nullptr when there is none.
const Json* findMember(const Json& object, std::string_view key);

}  // namespace quorvane::base
