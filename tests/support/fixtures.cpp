#include "support/fixtures.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tunecrate::testing {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string fixture(const std::string& relative) {
  return read_file(std::string(TUNECRATE_FIXTURES_DIR) + "/" + relative);
}

std::string real_fixture_path(const std::string& relative) {
  return std::string(TUNECRATE_REAL_FIXTURES_DIR) + "/" + relative;
}

std::string real_fixture(const std::string& relative) { return read_file(real_fixture_path(relative)); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tunecrate::testing
