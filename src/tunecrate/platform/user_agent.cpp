#include "tunecrate/platform/user_agent.hpp"

#include <fmt/format.h>

#include <array>
#include <random>
#include <string_view>

namespace tunecrate {
namespace {

// Major versions shipped to stable channels in recent months. Browsers
// update themselves, so a version much older than these stands out; move the
// ranges on now and then.
constexpr int kChromeMajorMin = 134, kChromeMajorMax = 143;
constexpr int kFirefoxMajorMin = 136, kFirefoxMajorMax = 146;
constexpr std::array<std::string_view, 8> kSafariVersions{"18.3", "18.3.1", "18.4",   "18.5",
                                                          "18.6", "26.0",   "26.0.1", "26.1"};

// Platform tokens as the browsers write them today. Chrome and Safari freeze
// the macOS version at 10_15_7 and Firefox at 10.15, whatever the real one.
constexpr std::array<std::string_view, 3> kChromePlatforms{"Windows NT 10.0; Win64; x64",
                                                           "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64"};
constexpr std::array<std::string_view, 4> kFirefoxPlatforms{
    "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10.15", "X11; Linux x86_64", "X11; Ubuntu; Linux x86_64"};

std::mt19937& engine() {
  thread_local std::mt19937 instance{std::random_device{}()};
  return instance;
}

int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine()); }

template <class Array>
std::string_view pick(const Array& items) {
  return items[static_cast<size_t>(uniform(0, static_cast<int>(items.size()) - 1))];
}

}  // namespace

std::string random_user_agent() {
  switch (uniform(0, 2)) {
    case 0:
      return fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
                         pick(kChromePlatforms), uniform(kChromeMajorMin, kChromeMajorMax));
    case 1: {
      const int major = uniform(kFirefoxMajorMin, kFirefoxMajorMax);
      return fmt::format("Mozilla/5.0 ({}; rv:{}.0) Gecko/20100101 Firefox/{}.0", pick(kFirefoxPlatforms), major,
                         major);
    }
    default:
      return fmt::format(
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
          "Version/{} Safari/605.1.15",
          pick(kSafariVersions));
  }
}

}  // namespace tunecrate
