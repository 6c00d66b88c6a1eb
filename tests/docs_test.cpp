// The manual page and the shell completions the build makes: every option
// of --help in each of them, a page that man renders without a warning,
// and completions that complete (bash and fish run them; zsh reads them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace tunecrate::testing {
namespace {

// The paths below add their own slash after this folder, which the build supplies as a string
// literal.
const std::string kDocs = TUNECRATE_DOCS_DIR;

// A file that cannot be opened reads as an empty string, so a missing page or completion shows up
// as failed searches in the tests, not as an error here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The option names --help lists ("-o", "--output", ...).
std::vector<std::string> help_options() {
  const auto help = run_process({TUNECRATE_BINARY, "--help"});
  std::vector<std::string> names;
  std::istringstream lines(help.out);
  std::string line;
  // A line such as "  -o,--output" yields both names, while "  --dry-run" leaves the first group
  // unmatched and yields one. Text indented deeper than two spaces is skipped, so wrapped
  // descriptions add no names.
  const std::regex option(R"(^  (-\w)?,?(--[a-z][a-z0-9-]*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, option)) continue;
    if (m[1].matched) names.push_back(m[1]);
    names.push_back(m[2]);
  }
  return names;
}

// How roff writes an option's name: every hyphen as "\-".
std::string in_roff(const std::string& name) { return std::regex_replace(name, std::regex("-"), "\\-"); }

TEST(Docs, EveryOptionOfTheHelpIsInTheManualAndEveryCompletion) {
  const auto names = help_options();
  // Without this floor, a --help that failed or changed its layout would give an empty list and
  // the loop would pass having checked nothing.
  ASSERT_GT(names.size(), 15u);
  const std::string page = read_file(kDocs + "/tunecrate.1");
  const std::string bash = read_file(kDocs + "/tunecrate.bash");
  const std::string zsh = read_file(kDocs + "/_tunecrate");
  const std::string fish = read_file(kDocs + "/tunecrate.fish");
  for (const auto& name : names) {
    EXPECT_NE(page.find(in_roff(name)), std::string::npos) << name;
    EXPECT_NE(bash.find(name), std::string::npos) << name;
    // The opening quote, with or without a star, ties the match to the start of a quoted spec, so
    // a mention inside a description does not count.
    EXPECT_TRUE(zsh.find("'" + name) != std::string::npos || zsh.find("'*" + name) != std::string::npos) << name;
    // "--output" becomes " -l output" and "-o" becomes " -s o". The space added in the search
    // below stops a longer option with the same beginning from matching.
    const std::string fish_form = name.starts_with("--") ? " -l " + name.substr(2) : " -s " + name.substr(1);
    EXPECT_NE(fish.find(fish_form + " "), std::string::npos) << name;
  }
}

TEST(Docs, TheManualPageRendersWithoutWarningsAndHasItsSections) {
  const std::string page = kDocs + "/tunecrate.1";
  // -ww turns on every warning and -z drops the rendered page. Warnings alone do not make groff
  // fail, hence the separate check of its error output.
  const auto groff = run_process({"groff", "-ww", "-z", "-man", page});
  EXPECT_TRUE(groff.ok()) << groff.describe();
  EXPECT_EQ(groff.err, "");
  const auto lexgrog = run_process({"lexgrog", page});
  EXPECT_TRUE(lexgrog.ok()) << lexgrog.describe();
  EXPECT_NE(lexgrog.out.find("tunecrate - download songs"), std::string::npos) << lexgrog.out;

  // A fixed width keeps line breaks independent of the terminal running the test.
  const auto man = run_process({"man", "-l", page}, {}, 60s, {}, {{"MANWIDTH", "100"}});
  ASSERT_TRUE(man.ok()) << man.describe();
  EXPECT_EQ(man.err, "");
  size_t at = 0;
  for (const char* text : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "--max-workers", "SONG TEXT", "market:CC",
                           "EXIT STATUS", "130", "143", "FILES", "tunecrate/config", "ENVIRONMENT", "XDG_CONFIG_HOME",
                           "EXAMPLES", "--dry-run", "SEE ALSO", "yt-dlp(1)"}) {
    // Each search starts where the previous text was found, so the list also checks order: "130"
    // has to come after "EXIT STATUS".
    at = man.out.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << man.out;
  }
}

// What bash completes for the words typed so far (the last one being
// completed).
std::vector<std::string> bash_completes(const std::vector<std::string>& words, const std::string& cwd = "/") {
  // The command is word 0, so the word count is also the index of the last word: {"--dry-run",
  // "--no-c"} gives COMP_CWORD=2. Words go inside single quotes and so must not contain one.
  std::string script = "source '" + kDocs + "/tunecrate.bash' 2>/dev/null; COMP_WORDS=(tunecrate";
  for (const auto& word : words) script += " '" + word + "'";
  script += "); COMP_CWORD=" + std::to_string(words.size()) +
            "; _tunecrate 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto r = run_process({"bash", "--norc", "-c", script}, {}, 60s, cwd);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  // With no candidates printf still prints one blank line; dropping it makes the result an empty
  // list.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(Docs, BashCompletesOptionsTheirClosedValuesAndFiles) {
  using V = std::vector<std::string>;
  EXPECT_EQ(bash_completes({"--audio-q"}), V{"--audio-quality"});
  EXPECT_EQ(bash_completes({"--dry-run", "--no-c"}), V{"--no-config"});
  EXPECT_EQ(bash_completes({"--audio-quality", "32"}), V{"320K"});
  const auto names = bash_completes({"--service-url", "it"});
  EXPECT_EQ(names, V{"itunes="});
  EXPECT_EQ(bash_completes({"--max-workers", ""}), V{});  // a number: nothing to offer
  EXPECT_EQ(bash_completes({"Some song"}), V{});          // a song is free text
  const std::string dir = ::testing::TempDir() + "tunecrate-completion";
  std::filesystem::create_directories(dir + "/songs folder");
  std::ofstream(dir + "/list.txt") << "a song\n";
  EXPECT_EQ(bash_completes({"@li"}, dir), V{"@list.txt"});
  EXPECT_EQ(bash_completes({"-o", "so"}, dir), V{"songs folder"});
  EXPECT_EQ(bash_completes({"--archive", "li"}, dir), V{"list.txt"});
  // The checks above are EXPECTs, so this cleanup runs even when one of them fails.
  std::filesystem::remove_all(dir);
}

TEST(Docs, FishCompletesAndZshReadsItsScript) {
  const std::string fish = kDocs + "/tunecrate.fish";
  auto complete = [&](const std::string& line) {
    return run_process({"fish", "--no-config", "-c", "source " + fish + "; complete -C '" + line + "'"});
  };
  auto r = complete("tunecrate --audio-q");
  ASSERT_TRUE(r.ok()) << r.describe();
  // fish separates a candidate from its description with a tab, so this requires the first
  // candidate to be exactly --audio-quality.
  EXPECT_EQ(r.out.rfind("--audio-quality\t", 0), 0u) << r.out;
  // The trailing space starts a new, empty word, so fish completes the option's value instead of
  // its name.
  r = complete("tunecrate --service-url ");
  EXPECT_NE(r.out.find("spotify-api="), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // With -n zsh parses the script without running it, so only its syntax is checked.
  const auto zsh = run_process({"zsh", "-n", kDocs + "/_tunecrate"});
  EXPECT_TRUE(zsh.ok()) << zsh.describe();
}

}  // namespace
}  // namespace tunecrate::testing
