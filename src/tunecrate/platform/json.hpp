// JSON trees as the services send them. ordered_json keeps member order,
// which the picture lists depend on (keys are walked in the service's order).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tunecrate {

using Json = nlohmann::ordered_json;

// A body that is not JSON. what() is the decoder's own message.
class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses text as JSON; throws JsonDecodeError with the decoder's message.
// Invalid UTF-8 inside strings is an error too, so a tree never holds it.
inline Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonDecodeError(e.what());
  }
}

// Serialises a tree; invalid UTF-8 (which parse_json never lets in) is replaced.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tunecrate
