/*
 * Turns a config file into command-line arguments and works out from the command line which file
 * was asked for. read() goes through the file and hands each line that is neither blank nor a
 * comment to read_line(), which splits name from value, lets read_value() deal with quotes and
 * comments, and resolves relative paths. Problems are thrown as ConfigFileError, so a caller gets
 * either the complete list or none. find_choice() and default_path() only settle the location and
 * open nothing.
 */
#include "tunecrate/config_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::config_file {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlanks = " \t";

bool is_config_option(std::string_view name) { return name == "--config" || name == "--no-config"; }

// The value after an option's name: a quoted value ends at its closing
// quote, an unquoted one at a blank followed by "#" (a comment).
std::string read_value(std::string_view rest, const std::string& where) {
  rest = text::trim(rest);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    // The value ends at the next quote of the same kind; there are no escapes, but the other kind
    // may stand inside. For '-1' the closing quote is at 3, so two characters from 1 on are taken.
    const size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) throw ConfigFileError(where + ": the value's quote is not closed");
    const std::string_view after = text::trim(rest.substr(close + 1));
    if (!after.empty() && after.front() != '#') {
      throw ConfigFileError(where + ": one value per option; put a second option on a line of its own");
    }
    return std::string(rest.substr(1, close - 1));
  }
  // "opus   # smaller files" is cut to "opus", whereas "a#b" stays whole because no blank stands
  // before its "#".
  for (size_t at = rest.find('#'); at != std::string_view::npos; at = rest.find('#', at + 1)) {
    if (at > 0 && kBlanks.find(rest[at - 1]) != std::string_view::npos) {
      rest = text::trim(rest.substr(0, at));
      break;
    }
  }
  return std::string(rest);
}

Line read_line(std::string_view line, int number, const std::string& path, const fs::path& folder,
               const std::function<bool(std::string_view)>& is_path_option) {
  const std::string where = "config file '" + path + "', line " + std::to_string(number);
  // The size test comes before front(), and it also turns away a lone "-".
  if (line == "--" || line.size() < 2 || line.front() != '-') {
    throw ConfigFileError(where + ": '" + std::string(line) +
                          "' is no option: a config file holds settings only; name songs on the command line or "
                          "in an @FILE");
  }
  const size_t end = line.find_first_of(line.starts_with("--") ? " \t=" : " \t");
  const std::string name(line.substr(0, end));
  if (is_config_option(name)) {
    throw ConfigFileError(where + ": " + name + " belongs on the command line, not in a config file");
  }
  Line out{.number = number, .arguments = {}};
  if (end == std::string_view::npos) {
    out.arguments.push_back(name);
    return out;
  }
  std::string value = read_value(line.substr(end + 1), where);
  if (line[end] != '=' && value.empty()) {
    out.arguments.push_back(name);
    return out;
  }
  // "-" and "~" values pass through unchanged, as do absolute paths; an empty value must not turn
  // into the folder itself. The rest is joined to the folder and tidied as text, without a look at
  // the disk: "../x" from /home/a/conf gives /home/a/x.
  if (is_path_option(name) && !value.empty() && value != "-" && !value.starts_with('~') &&
      fs::path(value).is_relative()) {
    value = (folder / value).lexically_normal().string();
  }
  if (name.starts_with("--")) {
    out.arguments.push_back(name + "=" + value);  // a value that begins with "-" stays a value
  } else {
    out.arguments = {name, value};
  }
  return out;
}

}  // namespace

Choice find_choice(const std::vector<std::string>& arguments,
                   const std::function<bool(std::string_view option)>& takes_value) {
  Choice choice;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") break;  // songs from here on
    if (arg == "--no-config") {
      // The whole Choice is replaced here and below, so the last option wins and nothing of an
      // earlier one remains.
      choice = Choice{.path = std::nullopt, .none = true};
    } else if (arg.starts_with("--config=")) {
      choice = Choice{.path = arg.substr(9)};
    } else if (arg == "--config") {
      // The argument after --config is skipped as its value, even if it reads "--no-config". With
      // nothing after it, the choice stays as it was.
      if (i + 1 < arguments.size()) choice = Choice{.path = arguments[i + 1]};
      ++i;
    } else if (arg.starts_with('-') && arg.find('=') == std::string::npos && takes_value(arg)) {
      ++i;  // its value, whatever it looks like
    }
  }
  return choice;
}

std::optional<std::string> default_path() {
  const fs::path base = files::xdg_folder(std::getenv("XDG_CONFIG_HOME"), files::home_folder(), ".config");
  if (base.empty()) return std::nullopt;
  return (base / "tunecrate" / "config").string();
}

std::vector<Line> read(const std::string& path, const std::function<bool(std::string_view option)>& is_path_option) {
  std::error_code ec;
  // Checked first because on Linux opening a folder for reading can succeed and fail only at the
  // first read. A missing path is no folder and gets its error from the open below.
  if (fs::is_directory(path, ec)) throw ConfigFileError("config file '" + path + "': is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigFileError("config file '" + path + "': cannot read it: " + std::strerror(errno));
  const fs::path folder = fs::absolute(path, ec).parent_path();
  std::vector<Line> lines;
  std::string line;
  // Blank and comment lines are counted too, so the number matches what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    lines.push_back(read_line(trimmed, number, path, folder, is_path_option));
  }
  // getline stops in the same way at the end of the file and at a read error; without this check a
  // half-read file would pass for a whole one.
  if (in.bad()) throw ConfigFileError("config file '" + path + "': cannot read it: " + std::strerror(errno));
  return lines;
}

}  // namespace tunecrate::config_file
