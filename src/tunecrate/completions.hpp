// Shell completion scripts for bash, zsh and fish, made from the command
// line's option table: every option, the closed sets of values (the service
// names of --service-url, the --audio-quality levels, ...), files for the
// options that take a file and for @FILE, folders for --output; a song is
// free text. Pure functions; callable from any thread.
#pragma once

#include <string>

namespace tunecrate::completions {

std::string bash_script();  // for /usr/share/bash-completion/completions/tunecrate
std::string zsh_script();   // _tunecrate, for a folder on $fpath
std::string fish_script();  // tunecrate.fish, for fish's vendor_completions.d

}  // namespace tunecrate::completions
