/*
 * Tests the config file reader on real files in a temporary folder, and the search for --config
 * and --no-config on plain argument lists. The ConfigFile fixture creates the folder, writes each
 * text to the same file name and removes everything afterwards. One test compares the arguments
 * and line numbers of a valid file, one the error messages, and the last needs no file at all.
 */
#include "tunecrate/config_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tunecrate::config_file {
namespace {

namespace fs = std::filesystem;

// The process id in the folder's name keeps test processes that run at the same time apart.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& content) {
    // A second call replaces the first content. The stream is a temporary, so the file is written
    // out and closed before the path is returned.
    const auto path = dir_ / "config";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // The options whose relative values read() must take from the file's folder; the others keep
  // their text.
  static bool path_option(std::string_view name) { return name == "--output" || name == "-o" || name == "--report"; }
  fs::path dir_;
};

TEST_F(ConfigFile, EachLineIsOneOptionAsTyped) {
  // Each line tries one rule: a trailing comment, an option without a value, an "=" inside a
  // value, a blank inside an unquoted value, "#" inside quotes, and a quoted value that begins
  // with "-".
  const std::string path = write(
      "# my defaults\r\n"
      "\n"
      "  --format opus   # smaller files\n"
      "--dry-run\n"
      "-v\n"
      "--service-url=itunes=http://127.0.0.1:9\n"
      "--output Music/New Songs\n"
      "-o \"with # inside\"\n"
      "--report -\n"
      "--archive ~/Music/.archive\n"
      "--timeout '-1'\n");
  const auto lines = read(path, path_option);
  // Made absolute because read() joins relative values to the absolute folder of the file.
  const std::string folder = fs::absolute(dir_).string();
  const std::vector<std::vector<std::string>> expected = {
      {"--format=opus"},
      {"--dry-run"},
      {"-v"},
      {"--service-url=itunes=http://127.0.0.1:9"},
      {"--output=" + folder + "/Music/New Songs"},  // from the file's folder
      {"-o", folder + "/with # inside"},
      {"--report=-"},                       // standard output stays standard output
      {"--archive=~/Music/.archive"},       // expanded with the command line's paths
      {"--timeout=-1"},                     // a value, whatever it begins with
  };
  // An ASSERT, since the loop below indexes expected by the positions in lines.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].arguments, expected[i]) << i;
  EXPECT_EQ(lines.front().number, 3);
  EXPECT_EQ(lines.back().number, 11);
}

TEST_F(ConfigFile, ErrorsNameTheFileAndTheLine) {
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"--dry-run\nSong -- Artist\n", "line 2: 'Song -- Artist' is no option: a config file holds settings only"},
      {"@songs.txt\n", "line 1: '@songs.txt' is no option"},
      {"--\n", "line 1: '--' is no option"},
      {"-\n", "line 1: '-' is no option"},
      {"--config other\n", "line 1: --config belongs on the command line"},
      {"--no-config\n", "line 1: --no-config belongs on the command line"},
      {"\n--output 'Music\n", "line 2: the value's quote is not closed"},
      {"--output 'a' 'b'\n", "line 1: one value per option"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.content);
    try {
      read(path, path_option);
      // Reached only when read() did not throw. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const ConfigFileError& e) {
      EXPECT_NE(std::string(e.what()).find("config file '" + path + "', " + c.message), std::string::npos)
          << e.what();
    }
  }
  // These two errors concern the file as a whole and have no line to name, so only their type is
  // checked.
  EXPECT_THROW(read((dir_ / "missing").string(), path_option), ConfigFileError);
  EXPECT_THROW(read(dir_.string(), path_option), ConfigFileError);  // a folder
}

TEST(ConfigFileChoice, TheLastConfigOptionBeforeTheSongsCounts) {
  // Knowing that --output takes a value is what makes the "--no-config" after it a folder name
  // instead of an option.
  auto takes_value = [](std::string_view name) { return name == "--output" || name == "-o"; };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> path;
    bool none;
  } cases[] = {
      {{"song"}, std::nullopt, false},
      {{"--config", "a", "song"}, "a", false},
      {{"--config=a", "--config", "b", "song"}, "b", false},
      {{"--config", "a", "--no-config", "song"}, std::nullopt, true},
      {{"--output", "--no-config", "song"}, std::nullopt, false},  // a folder of that name
      {{"--", "--config", "a"}, std::nullopt, false},              // a song
  };
  // Both members are checked in each case, because a later option must also clear what an earlier
  // one set.
  for (const auto& c : cases) {
    const Choice choice = find_choice(c.args, takes_value);
    EXPECT_EQ(choice.path, c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(choice.none, c.none) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tunecrate::config_file
