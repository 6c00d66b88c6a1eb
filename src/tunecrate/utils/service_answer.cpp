#include "tunecrate/utils/service_answer.hpp"

namespace tunecrate {

std::optional<Json> decode_answer(std::string_view text, spdlog::logger& logger,
                                  spdlog::level::level_enum failure_level) {
  try {
    Json data = parse_json(text);
    logger.debug("JSON decoding OK");
    return data;
  } catch (const JsonDecodeError& e) {
    logger.log(failure_level, "JSON decoding error: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace tunecrate
