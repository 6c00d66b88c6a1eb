#include "tunecrate/platform/http_response.hpp"

#include <gtest/gtest.h>

namespace tunecrate::http {
namespace {

TEST(HttpResponse, ErrorDescriptionFallsBackToTheStandardReason) {
  EXPECT_EQ(Response(503, "http://h/x", {}, "").error_description(),
            "503 Server Error: Service Unavailable for url: http://h/x");
  EXPECT_EQ(Response(404, "http://h/x", {}, "", "Nope").error_description(),
            "404 Client Error: Nope for url: http://h/x");
  EXPECT_FALSE(Response(399, "u", {}, "").is_error());
  EXPECT_TRUE(Response(599, "u", {}, "").is_error());
  EXPECT_FALSE(Response(600, "u", {}, "").is_error());
}

}  // namespace
}  // namespace tunecrate::http
