/*
 * Stands shell scripts in for the system's URL opener and reads back the arguments they were
 * started with. Each fake writes an executable script into its own folder and then puts the
 * script's path in the process-wide opener slot, through a scoped object that sets the system path
 * again on destruction. The scripts write under a .tmp name and rename, so the waiting methods,
 * which poll the file system, can take a record's final name as the sign that it is complete.
 */
#include "support/fake_url_opener.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "platform/url_opener.h"
#include "support/eventually.h"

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
  // Comes last, so the slot never names a script that is not yet written and executable. As the
  // last member, in_place is also destroyed first, before the folder that holds the script.
  in_place.emplace(program);
}

ScopedUrlOpener::ScopedUrlOpener(const fs::path& program) { platform::url_opener_program_slot().replace(program); }

ScopedUrlOpener::~ScopedUrlOpener() {
  // The fixed system path goes back in, not the value the slot held before this object.
  platform::url_opener_program_slot().replace(fs::path(platform::kSystemUrlOpener));
}

namespace {

std::vector<std::string> split_at_nul(const std::string& bytes) {
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < bytes.size();) {
    // Each argument carries its own closing NUL, so empty ones survive: the bytes a, NUL, NUL give
    // "a" and "".
    std::size_t end = bytes.find('\0', start);
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The text as one single-quoted word of the shell.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace

RecordingUrlOpener::RecordingUrlOpener(fs::path record_file, int exit_status)
    : record(std::move(record_file)), program(folder / "opener") {
  write_file(program, fmt::format("#!/bin/sh\n"
                                  "record={}\n"
                                  "for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > \"$record.tmp\"\n"
                                  "mv \"$record.tmp\" \"$record\"\n"
                                  "exit {}\n",
                                  shell_quoted(record.string()), exit_status));
  ::chmod(program.c_str(), 0755);
  in_place.emplace(program);
}

std::optional<std::vector<std::string>> RecordingUrlOpener::wait_for_arguments() const {
  if (!eventually([&] { return fs::exists(record); }, kProcessWaitBound, std::chrono::milliseconds(5))) {
    return std::nullopt;
  }
  return split_at_nul(read_file(record));
}

std::vector<std::vector<std::string>> FakeUrlOpener::wait_for_calls(std::size_t count) const {
  std::vector<fs::path> records;
  eventually(
      [&] {
        // Every poll lists the folder afresh; adding to the previous list would count a record
        // twice.
        records.clear();
        for (const auto& entry : fs::directory_iterator(folder / "calls")) {
          if (entry.path().extension() != ".tmp") records.push_back(entry.path());
        }
        return records.size() >= count;
      },
      kProcessWaitBound, std::chrono::milliseconds(10));
  // The outcome of the wait is not looked at: after the bound, the calls found by then are
  // returned, perhaps fewer than `count`.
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
