// Reading fixture files in tests: our own (tests/fixtures) and the real
// captured service answers (../shared/fixtures/real).
#pragma once

#include <string>

namespace tunecrate::testing {

// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
// tests/fixtures/<relative>
std::string fixture(const std::string& relative);
// ../shared/fixtures/real/<relative>
std::string real_fixture(const std::string& relative);
std::string real_fixture_path(const std::string& relative);

// `text` with every `from` replaced by `to` (pointing a fixture's URLs at
// the test server, say).
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace tunecrate::testing
