// The MCP pointer server of murmlet-cli, measured against the floor of the same bytes moved without
// any work, in one run:
// - throughput: 10,000 `tools/call` lines through `murmlet-cli mcp`, each answered with the whole
//   guide, against `cat` piping a file that holds exactly those reply bytes;
// - start-up: from the spawn of `murmlet-cli mcp` to its first `initialize` reply, against
//   `murmlet-cli version` from its spawn to its exit.
// Each side is taken in alternating turns, so a change of the machine's load falls on both; the
// medians and their ratios are printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
  int input = -1;   // write end of its standard input, when it reads from the benchmark
};

// Starts `args` with its standard output on a pipe, and its standard input from `input_file`, or
// from a pipe the caller writes when `input_file` is empty.
std::optional<Spawned> spawn(const std::vector<std::string>& args, const fs::path& input_file) {
  int out[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (input_file.empty() && pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Spawned child;
  const int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (failed != 0) {
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
    return std::nullopt;
  }
  child.output = out[0];
  child.input = in[1];
  return child;
}

// Waits for the child; whether it exited 0.
bool reap(const Spawned& child) {
  if (child.output >= 0) close(child.output);
  if (child.input >= 0) close(child.input);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything the child writes until it closes its output.
std::string drain(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Seconds for `args` to turn `input_file` into its whole output, and that output.
std::optional<std::pair<double, std::string>> time_through(const std::vector<std::string>& args,
                                                           const fs::path& input_file) {
  const auto start = Clock::now();
  auto child = spawn(args, input_file);
  if (!child) return std::nullopt;
  std::string output = drain(child->output);
  const bool ok = reap(*child);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) return std::nullopt;
  return std::pair{seconds, std::move(output)};
}

// Seconds from the spawn of `murmlet-cli mcp` until its first reply line is in.
std::optional<double> time_to_first_reply(const std::string& tool, const std::string& request) {
  const auto start = Clock::now();
  auto child = spawn({tool, "mcp"}, {});
  if (!child) return std::nullopt;
  if (write(child->input, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    reap(*child);
    return std::nullopt;
  }
  std::string reply;
  char buffer[4096];
  while (reply.find('\n') == std::string::npos) {
    ssize_t got = read(child->output, buffer, sizeof buffer);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      reap(*child);
      return std::nullopt;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing its input ends the server.
  if (!reap(*child) || reply.find("\"protocolVersion\"") == std::string::npos) return std::nullopt;
  return seconds;
}

std::optional<double> time_to_exit(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  auto child = spawn(args, "/dev/null");
  if (!child) return std::nullopt;
  drain(child->output);
  if (!reap(*child)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The programs are built into the same folder as the benchmarks.
  const std::string tool = (fs::canonical(argv[0]).parent_path() / "murmlet-cli").string();
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  constexpr int kCalls = 10'000;

  std::string pattern = (fs::temp_directory_path() / "mcp-bench-XXXXXX").string();
  const fs::path scratch = mkdtemp(pattern.data());
  const fs::path requests = scratch / "requests.jsonl";
  const fs::path replies = scratch / "replies.jsonl";
  {
    std::ofstream out(requests, std::ios::binary);
    for (int id = 1; id <= kCalls; ++id) {
      out << R"({"jsonrpc":"2.0","id":)" << id
          << R"(,"method":"tools/call","params":{"name":"murmlet_use_cli","arguments":{}}})"
          << "\n";
    }
  }
  // The reference replies: the same bytes that every measured run must give.
  auto reference = time_through({tool, "mcp"}, requests);
  if (!reference) return fail("murmlet-cli mcp did not answer the requests.");
  if (std::count(reference->second.begin(), reference->second.end(), '\n') != kCalls) {
    return fail("murmlet-cli mcp did not answer every request with one line.");
  }
  {
    std::ofstream out(replies, std::ios::binary);
    out << reference->second;
  }

  std::vector<double> server_seconds;
  std::vector<double> cat_seconds;
  for (int turn = 0; turn < turns; ++turn) {
    auto served = time_through({tool, "mcp"}, requests);
    auto piped = time_through({"/usr/bin/cat", replies.string()}, {});
    if (!served || served->second != reference->second) return fail("murmlet-cli mcp gave other replies.");
    if (!piped || piped->second != reference->second) return fail("cat did not pipe the reply file.");
    server_seconds.push_back(served->first);
    cat_seconds.push_back(piped->first);
  }

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n";
  std::vector<double> first_reply_seconds;
  std::vector<double> version_seconds;
  for (int run = 0; run < starts; ++run) {
    auto first = time_to_first_reply(tool, initialize);
    auto version = time_to_exit({tool, "version"});
    if (!first) return fail("murmlet-cli mcp did not answer initialize.");
    if (!version) return fail("murmlet-cli version did not exit 0.");
    first_reply_seconds.push_back(*first);
    version_seconds.push_back(*version);
  }
  fs::remove_all(scratch);

  const double served = median(server_seconds);
  const double piped = median(cat_seconds);
  std::printf("%d tools/call lines (%zu reply bytes) through murmlet-cli mcp over %d turns: median %.1f ms\n", kCalls,
              reference->second.size(), turns, served * 1e3);
  std::printf("cat piping the same reply bytes: median %.1f ms\n", piped * 1e3);
  std::printf("murmlet-cli mcp / cat (median): %.2f\n", served / piped);
  const double first = median(first_reply_seconds);
  const double version = median(version_seconds);
  std::printf("start to first initialize reply over %d runs: median %.2f ms\n", starts, first * 1e3);
  std::printf("murmlet-cli version, start to exit: median %.2f ms\n", version * 1e3);
  std::printf("first initialize reply / version (median): %.2f\n", first / version);
  return 0;
}
