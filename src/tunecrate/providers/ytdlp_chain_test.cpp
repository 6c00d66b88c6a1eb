/*
 * Checks the yt-dlp chain from both ends: its text rules run on plain strings, its program lookups
 * on real child processes. For the lookups, the fixture gives a test its own temporary folder and
 * fills it with small shell scripts that answer --version, so selection, version reading and
 * warnings run as they would with installed tools. Many tests walk a table of cases and name the
 * failing row in the message. Log checks read the text that the log fixture captured.
 */
#include "tunecrate/providers/ytdlp_chain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/log_fixture.hpp"

namespace tunecrate::youtube_dl {
namespace {

namespace fs = std::filesystem;

// A folder of stand-in programs: the tools folder's bin/ and a PATH folder,
// each program printing the version line it is given.
class YtdlpChain : public testing::LogTest {
 protected:
  YtdlpChain() : testing::LogTest(spdlog::level::warn) {}
  void SetUp() override {
    // The process id and the test's name keep the folders of test processes running side by side
    // apart.
    root_ = fs::temp_directory_path() / ("tunecrate-chain-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder of this name. Removing a folder that
    // does not exist is no error.
    fs::remove_all(root_);
    fs::create_directories(tools() / "bin");
    fs::create_directories(path());
  }
  // GoogleTest calls this after a failed ASSERT too, so the scripts do not pile up.
  void TearDown() override { fs::remove_all(root_); }

  // Both folders derive from root_, so they are usable only once SetUp has set it.
  fs::path tools() const { return root_ / "tools"; }
  fs::path path() const { return root_ / "path"; }

  // `folder`/`name` printing `line` when asked --version.
  fs::path program(const fs::path& folder, const std::string& name, const std::string& line) const {
    const fs::path file = folder / name;
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it. `line` lands between single quotes in the script and must not hold
    // one itself.
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n[ \"$1\" = --version ] && echo '" << line << "'\nexit 0\n";
    // A new file gets no execute bit, and without one the script could not be started.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  fs::path root_;
};

TEST(YtdlpChainTools, TheToolsFolderFollowsXdgDataHome) {
  EXPECT_EQ(tools_folder_from("/x/data", "/home/me"), fs::path("/x/data/tunecrate/tools"));
  EXPECT_EQ(tools_folder_from("", "/home/me"), fs::path("/home/me/.local/share/tunecrate/tools"));
  EXPECT_EQ(tools_folder_from(nullptr, "/home/me"), fs::path("/home/me/.local/share/tunecrate/tools"));
  EXPECT_EQ(tools_folder_from(nullptr, nullptr), fs::path());
}

// yt-dlp: the tools folder's, when it is an executable file, else the PATH's.
TEST_F(YtdlpChain, TheToolsFolderYtdlpComesBeforeThePath) {
  EXPECT_EQ(default_ytdlp(tools()), "yt-dlp");
  // The file exists now but cannot be run, so the answer must stay the bare name.
  std::ofstream(tools() / "bin" / "yt-dlp") << "#!/bin/sh\n";  // not executable
  EXPECT_EQ(default_ytdlp(tools()), "yt-dlp");
  // This rewrites the same file and makes it executable.
  program(tools() / "bin", "yt-dlp", "2026.08.19");
  EXPECT_EQ(default_ytdlp(tools()), (tools() / "bin" / "yt-dlp").string());
  EXPECT_EQ(default_ytdlp(fs::path()), "yt-dlp");
}

// The runtime: the tools folder's Deno, then Deno on the PATH, then Node on
// the PATH, each only when new enough.
TEST_F(YtdlpChain, TheRuntimeIsTheFirstNewEnoughDenoThenNode) {
  // `expected` is the runtime's name and the folder it must come from. In the second row Deno
  // 2.2.9 is below 2.3, so the PATH's 2.3.0, exactly the minimum, wins although Node 22.3.0 is
  // there too.
  const struct {
    const char* tools_deno;  // version lines; nullptr: no such program
    const char* path_deno;
    const char* path_node;
    std::string expected;  // "" for none
  } cases[] = {
      {"deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)", "deno 2.5.0 (stable)", "v22.3.0", "deno:tools"},
      {"deno 2.2.9 (stable)", "deno 2.3.0 (stable)", "v22.3.0", "deno:path"},
      {nullptr, "deno 1.46.3 (stable)", "v22.0.0", "node:path"},
      {nullptr, nullptr, "v20.20.2", ""},
      {"deno 2.10.0", nullptr, nullptr, "deno:tools"},  // 2.10 is after 2.3
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The rows share one pair of folders. Without this, the last row, which has no programs, would
    // still find the Deno 2.10.0 of the row before it.
    for (const char* name : {"deno", "node"}) {
      fs::remove(tools() / "bin" / name);
      fs::remove(path() / name);
    }
    if (c.tools_deno) program(tools() / "bin", "deno", c.tools_deno);
    if (c.path_deno) program(path(), "deno", c.path_deno);
    if (c.path_node) program(path(), "node", c.path_node);
    // Passing the test's own folder as the PATH keeps a Deno or Node installed on this machine out
    // of the result.
    const auto found = find_js_runtime(tools(), path().string());
    if (c.expected.empty()) {
      // The message is built only when the expectation fails, which is when `found` holds a
      // runtime to name.
      EXPECT_FALSE(found) << found->option();
      continue;
    }
    ASSERT_TRUE(found);
    // Both names have four letters: "deno:tools" gives "deno", and its ending picks the folder.
    const std::string name = c.expected.substr(0, 4);
    const fs::path folder = c.expected.ends_with("tools") ? tools() / "bin" : path();
    EXPECT_EQ(found->option(), name + ":" + (folder / name).string());
  }
}

TEST(YtdlpChainVersions, VersionLinesAndJsRuntimesSupport) {
  // Parts are read as decimal numbers, so "08" is 8, and a fourth part is dropped. Any line's
  // version is compared with 2025.11.12: "v22.3.0" parses, but 22 is below 2025, so it does not
  // count as new enough.
  const struct {
    const char* line;
    std::optional<std::array<int, 3>> version;
    bool takes_js_runtimes;
  } cases[] = {
      {"2026.08.19", std::array{2026, 8, 19}, true},
      {"2025.11.12", std::array{2025, 11, 12}, true},
      {"2025.10.22", std::array{2025, 10, 22}, false},
      {"2023.03.04", std::array{2023, 3, 4}, false},
      {"nightly@2025.12.01.232857", std::array{2025, 12, 1}, true},
      {"v22.3.0", std::array{22, 3, 0}, false},
      {"deno 2.9.6 (stable)", std::array{2, 9, 6}, false},
      {"ffmpeg version 5.1.6-0+deb12u1", std::array{5, 1, 6}, false},
      {"x86_64 2", std::nullopt, false},  // no "A.B" anywhere
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_version(c.line), c.version);
    EXPECT_EQ(takes_js_runtimes(c.line), c.takes_js_runtimes);
  }
}

TEST(YtdlpChainWarnings, EachWarningWhenItsCauseHolds) {
  const JsRuntime deno{"deno", "/t/deno", "2.9.6"};
  const std::string too_old = "yt-dlp 2023.03.04 is too old to download from YouTube today; install a current yt-dlp: ";
  const std::string no_runtime =
      "yt-dlp needs a JavaScript runtime (Deno \u2265 2.3 or Node \u2265 22) to download from YouTube: ";
  const struct {
    ChainFacts facts;
    std::vector<std::string> starts;
  } cases[] = {
      {{"2026.08.19", true, deno}, {}},
      {{"2023.03.04", false, deno}, {too_old}},
      {{"2026.08.19", true, std::nullopt}, {no_runtime}},
      {{"2023.03.04", false, std::nullopt}, {too_old, no_runtime}},
      {{std::nullopt, false, deno}, {}},  // a yt-dlp that did not say its version is not called old
  };
  for (const auto& c : cases) {
    const auto warnings = chain_warnings(c.facts);
    // The loop below indexes `starts` by the warnings' positions, so unequal sizes must end the
    // test here.
    ASSERT_EQ(warnings.size(), c.starts.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      EXPECT_EQ(warnings[i].rfind(c.starts[i], 0), 0u) << warnings[i];
      EXPECT_TRUE(warnings[i].ends_with("(README: What YouTube needs today)")) << warnings[i];
    }
  }
}

// The check asks the yt-dlp it is given; the warnings come once however
// many downloads ask.
TEST_F(YtdlpChain, TheCheckAsksYtdlpAndWarnsOnce) {
  ChainCheck old(program(path(), "yt-dlp", "2023.03.04").string(), std::nullopt);
  // facts() waits for the version, so `old` has its answer before the same script is rewritten
  // further down for `current`.
  EXPECT_EQ(old.facts().ytdlp_version, "2023.03.04");
  EXPECT_FALSE(old.facts().takes_js_runtimes);
  old.warn_once();
  old.warn_once();
  const std::string log = capture_.text();
  EXPECT_NE(log.find("[tunecrate.youtube_dl] yt-dlp 2023.03.04 is too old"), std::string::npos) << log;
  // First and last match at the same place mean a single occurrence; the check before this one
  // showed that there is one.
  EXPECT_EQ(log.find("is too old"), log.rfind("is too old")) << log;
  EXPECT_EQ(log.find("needs a JavaScript runtime"), log.rfind("needs a JavaScript runtime")) << log;

  // Marks where the first check's warnings end, so that only what `current` logs is looked at.
  const size_t mark = capture_.text().size();
  ChainCheck current(program(path(), "yt-dlp", "2026.08.19").string(), JsRuntime{"deno", "/t/deno", "2.9.6"});
  EXPECT_TRUE(current.facts().takes_js_runtimes);
  current.warn_once();
  EXPECT_EQ(log_since(mark), "");

  ChainCheck missing((path() / "no-such-yt-dlp").string(), std::nullopt);
  EXPECT_FALSE(missing.facts().ytdlp_version);
  EXPECT_FALSE(missing.facts().takes_js_runtimes);
}

TEST_F(YtdlpChain, VersionLinesNameEachToolOrNotFound) {
  const fs::path ytdlp = program(path(), "yt-dlp", "2026.08.19");
  program(tools() / "bin", "deno", "deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)");
  auto lines = tool_lines(ytdlp.string(), tools());
  ASSERT_EQ(lines.size(), 3u);
  // The version appears as the program printed it, with its leading zero, not rebuilt from the
  // parsed numbers.
  EXPECT_EQ(lines[0], "yt-dlp: 2026.08.19 (" + ytdlp.string() + ")");
  EXPECT_TRUE(lines[1].starts_with("FFmpeg: ")) << lines[1];
  // This needs an FFmpeg on the PATH of the machine that runs the test.
  EXPECT_TRUE(lines[1].ends_with("/ffmpeg)")) << lines[1];  // the FFmpeg on our PATH
  EXPECT_NE(lines[1].find_first_of("0123456789"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "JavaScript runtime: deno 2.9.6 (" + (tools() / "bin" / "deno").string() + ")");

  lines = tool_lines((path() / "no-such-yt-dlp").string(), root_ / "no-tools");
  EXPECT_EQ(lines[0], "yt-dlp: not found");
  // This machine's PATH may hold a new enough Node; the tools folder holds nothing.
  if (!find_js_runtime(root_ / "no-tools")) {
    EXPECT_EQ(lines[2], "JavaScript runtime: not found");
  }
}

TEST(YtdlpChainArguments, SplitLikeAShellWithoutOne) {
  const struct {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"--limit-rate 1M", {"--limit-rate", "1M"}},
      {"  --extractor-args \"youtube:player_client=mweb\"\t", {"--extractor-args", "youtube:player_client=mweb"}},
      {"--proxy 'http://u:p w@h:1/$HOME'", {"--proxy", "http://u:p w@h:1/$HOME"}},
      {R"(a\ b "c\"d\\e\f" 'g\h')", {"a b", R"(c"d\e\f)", R"(g\h)"}},
      {"x''y \"\" ''", {"xy", "", ""}},
      {"$(rm -rf ~) `id` ; | &", {"$(rm", "-rf", "~)", "`id`", ";", "|", "&"}},  // nothing runs
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_arguments(c.text), c.args) << c.text;
  // The third text ends in a lone backslash with nothing to keep. In the fourth the last quote is
  // escaped, so the quoted part never closes.
  for (const char* bad : {"'open", "\"open", "end\\", "a \"b\\\""}) {
    EXPECT_THROW(split_arguments(bad), std::invalid_argument) << bad;
  }
}

TEST(YtdlpChainArguments, OptionsThatChangeTheFilesAreRefused) {
  // --output-na-placeholder begins with the refused --output yet passes: an argument is refused
  // for being the start of a refused name, not for being longer than one.
  for (const char* allowed : {"--extractor-args youtube:player_client=mweb", "--cookies-from-browser firefox",
                              "--remote-components ejs:github", "--limit-rate 1M", "--proxy http://127.0.0.1:1",
                              "--sponsorblock-remove music_offtopic", "--ignore-config", "-r 1M", "-N4", "-vq",
                              "--format-sort abr", "--output-na-placeholder x", "--no-exec"}) {
    EXPECT_EQ(refused_option(split_arguments(allowed)), std::nullopt) << allowed;
  }
  // `named` is the option as typed, without its value: "--output=x" gives '--output', and
  // "--audio-f" is not completed. In "--limit-rate 1M -f bestaudio" the search goes on past the
  // allowed option to -f.
  const struct {
    const char* args;
    const char* named;
  } refused[] = {
      {"-o x", "'-o'"},
      {"-ox.%(ext)s", "'-o'"},
      {"-P /tmp", "'-P'"},
      {"--paths /tmp", "'--paths'"},
      {"--output=x", "'--output'"},
      {"--limit-rate 1M -f bestaudio", "'-f'"},
      {"-qx", "'-x'"},  // in a group of flags
      {"--audio-format mp3", "'--audio-format'"},
      {"--audio-f mp3", "'--audio-f'"},  // yt-dlp takes a prefix of the name
      {"--audio-quality 0", "'--audio-quality'"},
      {"--remux-video mkv", "'--remux-video'"},
      {"--recode-video mp4", "'--recode-video'"},
      {"-t mp3", "'-t'"},
      {"--exec 'rm {}'", "'--exec'"},
      {"--exec-before-download x", "'--exec-before-download'"},
      {"--config-location /etc/x", "'--config-location'"},
      {"--config-locations /etc/x", "'--config-locations'"},
      {"-a urls.txt", "'-a'"},
      {"--batch-file=urls.txt", "'--batch-file'"},
      {"--limit-rate 1M -- https://example.org/", "'--'"},
  };
  for (const auto& c : refused) {
    const auto why = refused_option(split_arguments(c.args));
    // The next check dereferences `why`, so an empty one must end the test first.
    ASSERT_TRUE(why) << c.args;
    EXPECT_EQ(why->rfind(std::string(c.named) + " cannot be passed: ", 0), 0u) << *why;
  }
}

}  // namespace
}  // namespace tunecrate::youtube_dl
