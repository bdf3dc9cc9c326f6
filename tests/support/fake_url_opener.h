#pragma once
// A fake in place of the system's URL opener for the life of the object: a small script that
// records the arguments of each start in a file of its own folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace murmlet::testing {

// Puts `program` in the system opener's place for the life of the object.
struct ScopedUrlOpener {
  explicit ScopedUrlOpener(const std::filesystem::path& program);
  ~ScopedUrlOpener();
  ScopedUrlOpener(const ScopedUrlOpener&) = delete;
  ScopedUrlOpener& operator=(const ScopedUrlOpener&) = delete;
};

struct FakeUrlOpener {
  FakeUrlOpener();
  FakeUrlOpener(const FakeUrlOpener&) = delete;
  FakeUrlOpener& operator=(const FakeUrlOpener&) = delete;

  // The argument lists (argument 0 left out) of the starts recorded so far, once at least
  // `count` are in or the bound of a process wait has passed, sorted: starts that follow each other closely
  // may finish in either order.
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) const;

  TempDir folder;
  std::filesystem::path program;
  std::optional<ScopedUrlOpener> in_place;
};

// A fake opener for one run at a time that the caller waits for: it writes its arguments,
// NUL-terminated, to `record` (complete once the file exists) and exits with `exit_status`.
struct RecordingUrlOpener {
  RecordingUrlOpener(std::filesystem::path record, int exit_status);
  RecordingUrlOpener(const RecordingUrlOpener&) = delete;
  RecordingUrlOpener& operator=(const RecordingUrlOpener&) = delete;

  // The arguments of the run recorded in `record`, once it is complete or the bound of a process
  // wait has passed (none then).
  std::optional<std::vector<std::string>> wait_for_arguments() const;

  TempDir folder;
  std::filesystem::path record;
  std::filesystem::path program;
  std::optional<ScopedUrlOpener> in_place;
};

}  // namespace murmlet::testing
