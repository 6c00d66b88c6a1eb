// The config file: defaults for the command line, one option per line as
// it would be typed ("--output ~/Music", "--format opus"), with "#"
// comments and blank lines. It holds settings only, never songs. A path an
// option takes is read from the file's own folder; "~/" is the home folder
// (expanded with the command line's paths).
// Where it is: --config FILE, or $XDG_CONFIG_HOME/tunecrate/config (by
// default ~/.config/tunecrate/config) when that file is there; --no-config
// reads none.
// Runs on the main thread, before any worker starts.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::config_file {

// A config file that cannot be read or holds a line that is no option;
// what() names the file and, where there is one, the line:
// "config file '/home/a/.config/tunecrate/config', line 3: ...".
class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of the file as command-line arguments: the option and, when it
// has one, its value joined to it ("--output=/home/a/Music").
struct Line {
  int number = 0;  // from 1
  std::vector<std::string> arguments;
};

// What the command line says of the config file.
struct Choice {
  std::optional<std::string> path;  // --config FILE (the last one given)
  bool none = false;                // --no-config
};

// --config and --no-config among the arguments before "--"; the values of
// other options are not looked at (`takes_value` says which options take
// the next argument as their value).
Choice find_choice(const std::vector<std::string>& arguments,
                   const std::function<bool(std::string_view option)>& takes_value);

// $XDG_CONFIG_HOME/tunecrate/config, or ~/.config/tunecrate/config when
// XDG_CONFIG_HOME is unset, empty or relative; nullopt without a home.
std::optional<std::string> default_path();

// The file's lines as arguments. `is_path_option` names the options whose
// relative value is taken from the file's folder. Throws ConfigFileError.
std::vector<Line> read(const std::string& path, const std::function<bool(std::string_view option)>& is_path_option);

}  // namespace tunecrate::config_file
