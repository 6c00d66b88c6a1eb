// The tests run with user folders of their own: a config file or tools
// folder of the user who runs them must not change what they see. Set as
// the test program starts, before any test reads them; the programs the
// tests start inherit them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tunecrate/config_file.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"

namespace {

namespace fs = std::filesystem;

const std::string& user_folders();

// Removes the folder made at start, and nothing else.
void remove_user_folders() {
  const fs::path folder = user_folders();
  if (folder.is_absolute() && folder.filename().string().starts_with("tunecrate-user-")) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

// The folder is never freed (it is still removed at exit): a handler that
// runs after the statics are destroyed must not read a destroyed string.
const std::string& user_folders() {
  static const std::string* const folder = [] {
    auto* pattern = new std::string((fs::temp_directory_path() / "tunecrate-user-XXXXXX").string());
    if (::mkdtemp(pattern->data()) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", (*pattern + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*pattern + "/data").c_str(), 1);  // the tools folder, empty
    std::atexit([] { remove_user_folders(); });
    return pattern;
  }();
  return *folder;
}

[[maybe_unused]] const std::string& kSetAtStart = user_folders();

TEST(UserFolders, TheTestsReadNoConfigFileOfTheUsers) {
  const auto path = tunecrate::config_file::default_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind(user_folders(), 0), 0u) << *path;
  EXPECT_FALSE(fs::exists(*path));
}

TEST(UserFolders, TheTestsFindNoToolsFolderOfTheUsers) {
  const fs::path tools = tunecrate::youtube_dl::tools_folder();
  EXPECT_EQ(tools.string().rfind(user_folders(), 0), 0u) << tools;
  EXPECT_FALSE(fs::exists(tools));
}

}  // namespace
