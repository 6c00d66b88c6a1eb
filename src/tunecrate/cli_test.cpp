#include "tunecrate/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ResponseFiles, ExpandInPlaceRecursivelyWithWholeLines) {
  std::string inner = write("inner.txt", "third song\n--max-workers\n2\n");
  std::string outer = write("outer.txt", "  first song  -- its artist\r\n@" + inner + "\n\nlast\n");
  auto args = expand_response_files({"-v", "@" + outer, "after"});
  EXPECT_EQ(args, (std::vector<std::string>{"-v", "  first song  -- its artist", "third song", "--max-workers",
                                            "2", "last", "after"}));
}

TEST_F(ResponseFiles, MissingOrSelfNamingFilesAreErrors) {
  EXPECT_THROW(expand_response_files({"@" + (dir_ / "missing").string()}), std::runtime_error);
  std::string loop = (dir_ / "loop.txt").string();
  write("loop.txt", "@" + loop + "\n");
  EXPECT_THROW(expand_response_files({"@" + loop}), std::runtime_error);
}

TEST(Verbosity, CountsToLevels) {
  EXPECT_EQ(log::level_for_verbosity(0), spdlog::level::warn);
  EXPECT_EQ(log::level_for_verbosity(1), spdlog::level::info);
  EXPECT_EQ(log::level_for_verbosity(2), spdlog::level::debug);
  EXPECT_EQ(log::level_for_verbosity(3), spdlog::level::debug);
}

}  // namespace
}  // namespace tunecrate
