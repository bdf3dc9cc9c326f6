// `murmlet-cli meetings list` against the tool tests' fake control socket answering a library of
// 20,000 meetings, beside `murmlet-cli ping` on the same server in the same run: the ratio of the
// two medians is what reading, sorting and printing a large list costs over the tool's own floor.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "bin/murmlet_cli/fake_cli_server.h"
#include "child_timing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace murmlet;

constexpr int kMeetingCount = 20'000;

// Rows as the library list gives them, the most recently started first.
json::Value meeting_rows() {
  json::Value rows = json::Value::array();
  for (int index = kMeetingCount; index > 0; --index) {
    rows.push_back(
        {{"id", fmt::format("{:032x}", index)},
         {"title", fmt::format("Weekly planning {}", index)},
         {"status", index % 7 == 0 ? "processed" : "transcribed"},
         {"createdAt", fmt::format("2026-{:02}-{:02}T09:{:02}:00Z", 1 + index % 12, 1 + index % 28, index % 60)},
         {"durationSeconds", 60.5 * (index % 90)},
         {"source", "both"},
         {"speakerLabels", index % 2 == 0},
         {"hasNotes", index % 3 == 0},
         {"transcriptPreview", "We agreed to ship the release on Friday and to review the open issues."}});
  }
  return rows;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::canonical(argv[0]).parent_path();
  const std::string tool = (folder / "murmlet-cli").string();
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;

  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("MURMLET_DATA_DIR", (home / "data").c_str(), 1);
  const fs::path socket = home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  const std::string list_reply = testing::ok_reply(meeting_rows());
  testing::FakeCliServer server(
      socket, {{"list_meetings", list_reply},
               {"ping", testing::ok_reply({{"pid", 1}, {"protocol", 1}, {"version", MURMLET_VERSION}})}});

  std::vector<double> list_times;
  std::vector<double> ping_times;
  int failures = 0;
  // Taken in turns of a tenth, so that a change of the machine's load falls on both.
  for (int turn = 0; turn < 10; ++turn) {
    for (int run = 0; run < runs / 10; ++run) {
      double listed = bench::time_program(tool, {"--no-launch", "meetings", "list"});
      double pinged = bench::time_program(tool, {"--no-launch", "ping"});
      if (listed < 0 || pinged < 0) {
        ++failures;
        continue;
      }
      list_times.push_back(listed * 1000);
      ping_times.push_back(pinged * 1000);
    }
  }
  if (list_times.empty()) {
    std::fprintf(stderr, "murmlet-cli did not run against the fake control socket.\n");
    return 1;
  }
  std::printf("murmlet-cli meetings list, %d meetings (%zu bytes), over %zu runs (%d failed): p50 %.2f ms\n",
              kMeetingCount, list_reply.size(), list_times.size(), failures, median(list_times));
  std::printf("murmlet-cli ping on the same server over %zu runs: p50 %.2f ms\n", ping_times.size(),
              median(ping_times));
  std::printf("meetings list / ping (p50): %.2f\n", median(list_times) / median(ping_times));
  return failures == 0 ? 0 : 1;
}
