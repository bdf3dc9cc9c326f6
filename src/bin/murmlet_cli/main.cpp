// murmlet-cli: drives the running Murmlet application from a terminal, a script or an agent.
#include <string>
#include <vector>

#include "bin/murmlet_cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return murmlet::cli::run_cli(arguments);
}
