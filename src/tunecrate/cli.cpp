#include "tunecrate/cli.hpp"

namespace tunecrate {
int run(int, char**) { return 0; }
}  // namespace tunecrate
