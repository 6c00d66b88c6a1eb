// tunecrate_docs DIR: writes the manual page and the shell completions,
// made from tunecrate's option table, into DIR (run by the build).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tunecrate/completions.hpp"
#include "tunecrate/manual.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tunecrate_docs DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::pair<const char*, std::string> files[] = {
      {"tunecrate.1", tunecrate::manual::man_page(TUNECRATE_VERSION)},
      {"tunecrate.bash", tunecrate::completions::bash_script()},
      {"_tunecrate", tunecrate::completions::zsh_script()},
      {"tunecrate.fish", tunecrate::completions::fish_script()},
  };
  for (const auto& [name, text] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "tunecrate_docs: cannot write " << (dir / name).string() << "\n";
      return 1;
    }
  }
  return 0;
}
