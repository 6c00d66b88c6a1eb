// Reading what a service answered: its JSON decoded with the log lines every
// provider writes ("JSON decoding OK", "JSON decoding error: <the decoder's
// message>"), and the one error for an answer that decodes but is not shaped
// as the provider expects.
// Pure functions apart from the log: safe from any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "tunecrate/platform/json.hpp"

namespace tunecrate {

// A service's answer that is not what its provider can read: a field that
// must be there is missing or of another kind. Fails the provider's search
// (the user reads it under "Error when executing <provider>:").
class UnexpectedAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` decoded as JSON, after "JSON decoding OK" at debug level; nullopt
// when it is not JSON, after "JSON decoding error: <the decoder's message>"
// at `failure_level` (debug for the searches that then find nothing).
std::optional<Json> decode_answer(std::string_view text, spdlog::logger& logger,
                                  spdlog::level::level_enum failure_level = spdlog::level::debug);

}  // namespace tunecrate
