/*
 * Writes the bash, zsh and fish completion scripts as strings, each from its own walk over
 * option_docs(), so a new option in that table reaches all three scripts. An option's Value kind
 * decides what is offered after it: nothing, free text, files, folders or a closed list. The
 * builders share only the small quoting and joining helpers and keep no state between calls. Help
 * texts and choice lists pass through single_quoted() on their way into a script, while names go
 * into bash patterns and fish flags as they stand.
 */
#include "tunecrate/completions.hpp"

#include <vector>

#include "tunecrate/command_line.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::completions {
namespace {

using Value = OptionDoc::Value;

// Text inside single quotes of a shell: a quote ends it, so it is written
// as '\'' (bash, zsh and fish all read that).
std::string single_quoted(std::string_view text) {
  // For example, it's becomes 'it'\''s': the string ends, an escaped quote follows, and a new
  // string begins.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The "|" makes the result a bash case pattern: "-o" and "--output" give "-o|--output", so either
// name selects the same branch.
std::string names_of(const OptionDoc& option) {
  return option.short_name.empty() ? option.long_name : option.short_name + "|" + option.long_name;
}

std::string joined_choices(const OptionDoc& option) { return text::join(option.choices, " "); }

// zsh's _arguments reads "[", "]" and ":" in a description.
std::string zsh_description(std::string_view help) {
  // The backslash is escaped too, or one in the help text would be read as escaping the character
  // after it. This layer is for _arguments; the shell quoting is put around it later.
  std::string out;
  for (char c : help) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The tail of an _arguments spec, ":message:action". For free text the action is a single blank: a
// value is expected, but there is nothing to offer. "_files -/" offers folders only.
std::string zsh_action(const OptionDoc& option) {
  switch (option.value) {
    case Value::kNone: return "";
    case Value::kText: return ":" + option.value_name + ": ";
    case Value::kFile: return ":" + option.value_name + ":_files";
    case Value::kFolder: return ":" + option.value_name + ":_files -/";
    case Value::kChoice: return ":" + option.value_name + ":(" + joined_choices(option) + ")";
  }
  return "";
}

}  // namespace

std::string bash_script() {
  // Text, file and folder options are gathered into one pattern per kind, since their branches are
  // alike. Each choice option needs a branch of its own, because its word list differs.
  std::string files, folders, values, choices, all;
  for (const auto& option : option_docs()) {
    all += (all.empty() ? "" : " ") + (option.short_name.empty() ? "" : option.short_name + " ") + option.long_name;
    switch (option.value) {
      case Value::kNone: break;
      case Value::kText: values += (values.empty() ? "" : "|") + names_of(option); break;
      case Value::kFile: files += (files.empty() ? "" : "|") + names_of(option); break;
      case Value::kFolder: folders += (folders.empty() ? "" : "|") + names_of(option); break;
      case Value::kChoice:
        // mapfile reads one candidate per line, so the shell neither splits nor globs the output
        // of compgen.
        choices += "    " + names_of(option) + ")\n      mapfile -t COMPREPLY < <(compgen -W " +
                   single_quoted(joined_choices(option)) + " -- \"$cur\")\n";
        // Choices ending in "=" are only the first half of a value, so no blank may follow the
        // completed word. The first choice speaks for the whole list, which must therefore not be
        // empty.
        if (option.choices.front().ends_with('=')) choices += "      compopt -o nospace\n";
        choices += "      return ;;\n";
        break;
    }
  }
  std::string out =
      "# bash completion for tunecrate                      -*- shell-script -*-\n"
      "# Made from tunecrate's option table.\n"
      "_tunecrate() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  COMPREPLY=()\n"
      "  case \"$prev\" in\n";
  // An option group with no members is left out: a case branch with an empty pattern would be a
  // syntax error in bash.
  if (!folders.empty()) {
    out += "    " + folders + ")\n      compopt -o filenames\n" +
           "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n      return ;;\n";
  }
  if (!files.empty()) {
    out += "    " + files + ")\n      compopt -o filenames\n" +
           "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n      return ;;\n";
  }
  out += choices;
  // Returns with COMPREPLY still empty, so that a free-text value beginning with "-" or "@" does
  // not reach the second case and get option or file names.
  if (!values.empty()) out += "    " + values + ")\n      return ;;\n";
  // Reached when the previous word takes no value. For "@so" the "@" is cut off before compgen
  // looks for files, and -P puts it back in front of each match.
  out +=
      "  esac\n"
      "  case \"$cur\" in\n"
      "    @*)\n"
      "      compopt -o filenames\n"
      "      mapfile -t COMPREPLY < <(compgen -f -P @ -- \"${cur#@}\")\n"
      "      ;;\n"
      "    -*)\n"
      "      mapfile -t COMPREPLY < <(compgen -W " + single_quoted(all) + " -- \"$cur\")\n"
      "      ;;\n"
      "  esac\n"
      "}\n"
      "complete -F _tunecrate tunecrate\n";
  return out;
}

std::string zsh_script() {
  std::string out =
      "#compdef tunecrate\n"
      "# zsh completion for tunecrate, made from its option table.\n"
      "\n"
      "# A song is free text; @FILE names a file of arguments.\n"
      "_tunecrate_song() {\n"
      "  if compset -P '@'; then\n"
      "    _files\n"
      "  else\n"
      "    _message 'song: Title -- Artist, a link, or @FILE'\n"
      "  fi\n"
      "}\n"
      "\n"
      "_arguments -s -S \\\n";
  for (const auto& option : option_docs()) {
    // _arguments stops offering an option once it has been given, unless its spec starts with "*".
    const std::string repeat = option.repeatable ? "*" : "";
    const std::string spec = "[" + zsh_description(option.help) + "]" + zsh_action(option);
    for (const std::string& name : {option.short_name, option.long_name}) {
      if (name.empty()) continue;
      // With "=", zsh accepts a long option's value either after "=" or as the next word. Short
      // names get no such mark and take the next word.
      const std::string form = option.value != Value::kNone && name.starts_with("--") ? "=" : "";
      out += "  " + single_quoted(repeat + name + form + spec) + " \\\n";
    }
  }
  // This last spec has no trailing backslash, which ends the _arguments command that the lines
  // before it continue.
  out += "  '*:song:_tunecrate_song'\n";
  return out;
}

std::string fish_script() {
  // Files are switched off for the whole command first; later lines turn them on where wanted. The
  // @FILE rule applies when the current word begins with "@": it completes the text from the
  // second character on and puts "@" back before each result.
  std::string out =
      "# fish completion for tunecrate, made from its option table.\n"
      "# A song is free text: no files unless asked for.\n"
      "complete -c tunecrate -f\n"
      "# @FILE: a file of arguments.\n"
      "complete -c tunecrate -n 'string match -q -- \"@*\" (commandline -ct)' -a "
      "'(string replace -r -- \"^\" \"@\" (__fish_complete_path (string sub -s 2 -- (commandline -ct))))'\n";
  for (const auto& option : option_docs()) {
    // fish wants names without dashes, so "-o" becomes "-s o" and "--output" becomes "-l output".
    // The long name is needed here; the short one may be empty.
    std::string line = "complete -c tunecrate";
    if (!option.short_name.empty()) line += " -s " + option.short_name.substr(1);
    line += " -l " + option.long_name.substr(2);
    // -x means that a value is required and files are not offered. -r -F also requires one but
    // forces files on, against the general -f above.
    switch (option.value) {
      case Value::kNone: break;
      case Value::kText: line += " -x"; break;
      case Value::kFile: line += " -r -F"; break;
      case Value::kFolder: line += " -x -a '(__fish_complete_directories (commandline -ct))'"; break;
      case Value::kChoice: line += " -x -a " + single_quoted(joined_choices(option)); break;
    }
    line += " -d " + single_quoted(option.help);
    out += line + "\n";
  }
  return out;
}

}  // namespace tunecrate::completions
