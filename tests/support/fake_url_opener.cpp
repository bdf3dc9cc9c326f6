#include "support/fake_url_opener.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/url_opener.h"

namespace murmlet::testing {

namespace fs = std::filesystem;

FakeUrlOpener::FakeUrlOpener() : program(folder / "opener") {
  // Each start writes its arguments, NUL-terminated, to a file named by its process id and
  // renames it into place when complete.
  write_file(program,
             "#!/bin/sh\n"
             "record=\"$(dirname \"$0\")/calls/$$\"\n"
             "for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > \"$record.tmp\"\n"
             "mv \"$record.tmp\" \"$record\"\n");
  fs::create_directories(folder / "calls");
  ::chmod(program.c_str(), 0755);
  in_place.emplace(program);
}

ScopedUrlOpener::ScopedUrlOpener(const fs::path& program) { platform::url_opener_program_slot().replace(program); }

ScopedUrlOpener::~ScopedUrlOpener() { platform::url_opener_program_slot().replace(fs::path(platform::kSystemUrlOpener)); }

std::vector<std::vector<std::string>> FakeUrlOpener::wait_for_calls(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<fs::path> records;
  for (;;) {
    records.clear();
    for (const auto& entry : fs::directory_iterator(folder / "calls")) {
      if (entry.path().extension() != ".tmp") records.push_back(entry.path());
    }
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::vector<std::string>> calls;
  for (const fs::path& record : records) {
    std::string bytes = read_file(record);
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < bytes.size();) {
      std::size_t end = bytes.find('\0', start);
      arguments.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    calls.push_back(std::move(arguments));
  }
  std::sort(calls.begin(), calls.end());
  return calls;
}

}  // namespace murmlet::testing
