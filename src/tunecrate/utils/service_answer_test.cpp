#include "tunecrate/utils/service_answer.hpp"

#include <gtest/gtest.h>

#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

TEST(DecodeAnswer, DecodesOrLogsTheDecodersMessageAtTheLevelAsked) {
  const auto logger = log::get("tunecrate.test");
  const auto saved = log::level();
  log::set_level(spdlog::level::debug);
  {
    log::Capture capture;
    const auto data = decode_answer(R"({"a": [1, 2]})", *logger);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["a"][1], 2);
    EXPECT_EQ(capture.text(), "[tunecrate.test] JSON decoding OK\n");
  }
  for (const auto level : {spdlog::level::debug, spdlog::level::critical}) {
    log::Capture capture;
    for (const std::string_view text : {"", "<html>502</html>", "{\"a\": 1", "\"\xff\""}) {
      EXPECT_EQ(decode_answer(text, *logger, level), std::nullopt) << text;
    }
    EXPECT_EQ(capture.text().find("OK"), std::string::npos);
    EXPECT_NE(capture.text().find("[tunecrate.test] JSON decoding error: [json.exception.parse_error"),
              std::string::npos)
        << capture.text();
  }
  // At the warning level only the critical failure shows.
  log::set_level(spdlog::level::warn);
  {
    log::Capture capture;
    decode_answer("x", *logger);
    EXPECT_EQ(capture.text(), "");
    decode_answer("x", *logger, spdlog::level::critical);
    EXPECT_NE(capture.text().find("JSON decoding error: "), std::string::npos);
  }
  log::set_level(saved);
}

}  // namespace
}  // namespace tunecrate
