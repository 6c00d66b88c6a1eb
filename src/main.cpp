#include "tunecrate/cli.hpp"

int main(int argc, char** argv) { return tunecrate::run(argc, argv); }
