// Desktop-browser User-Agent strings for services that answer browsers
// differently from scripts. Each call makes a fresh, random, realistic one:
// a current Chrome, Firefox or Safari on Windows, macOS or Linux (Safari on
// macOS only, as in the wild).
// Thread-safe: each thread draws from its own random engine.
#pragma once

#include <string>

namespace tunecrate {

std::string random_user_agent();

}  // namespace tunecrate
