#pragma once
// Runs a program as a child process, with an argument vector and no shell, and collects what
// it wrote and how it ended.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace murmlet::testing {

struct ProgramRun {
  int exit_status = -1;  // -1 when a signal ended the child
  int signal = 0;        // the signal that ended it, then
  std::string standard_output;
  std::string standard_error;
};

// This process's environment with `overrides` set, as "NAME=value" entries for a child.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

// `argv` starts with argument 0. `environment` overrides or adds variables of this process's
// environment. Standard input is the file `standard_input`, empty unless one is named.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment = {},
                       const std::filesystem::path& standard_input = "/dev/null");

}  // namespace murmlet::testing
