// The version probe of a freshly unpacked converter.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "media_support/media_install.h"
#include "platform/child_process.h"

namespace murmlet {

using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeLimit = 20s;
constexpr auto kProbePollInterval = 40ms;
// "ffmpeg -version" prints a few kilobytes; a program that prints without end is not FFmpeg, and
// its output must not fill the memory.
constexpr std::size_t kProbeOutputCapBytes = 1024 * 1024;

constexpr std::string_view kProbeFailedRun = "The downloaded converter did not run correctly. Nothing was installed.";
constexpr std::string_view kProbeTooSlow = "The downloaded converter took too long to answer. Nothing was installed.";
constexpr std::string_view kProbeNotFfmpeg = "The downloaded file is not a working FFmpeg. Nothing was installed.";

// What the reader thread hands back once it ends.
struct ProbeOutput {
  std::string bytes;
  bool failed = false;
  // Set by the probe once the child is gone: the reader then stops when the pipe falls silent,
  // so a grandchild that kept the pipe open cannot keep it (and the probe's join) waiting.
  std::atomic<bool> child_gone = false;
};

void read_probe_output(const platform::UniqueFd& pipe, ProbeOutput& output) {
  for (;;) {
    auto readable = platform::wait_until_readable(pipe, kProbePollInterval);
    if (!readable) {
      output.failed = true;
      return;
    }
    if (!*readable) {
      if (output.child_gone.load(std::memory_order_acquire)) return;
      continue;
    }
    auto ended = platform::read_available(pipe, output.bytes, kProbeOutputCapBytes);
    if (!ended) {
      output.failed = true;
      return;
    }
    if (*ended || output.bytes.size() > kProbeOutputCapBytes) return;
  }
}

// Kills the child's process group (it runs in one of its own, so whatever it started goes too)
// and reaps the child.
void end_probe_child(platform::ChildProcess& child) {
  platform::kill_child_group(child);
  (void)platform::wait_for_child(child);
}

}  // namespace

Result<void> probe_ffmpeg_version(const std::filesystem::path& executable, const Clock& clock) {
  auto started = platform::spawn_child({
      .program = executable.string(),
      .arguments = {"-version"},
      .standard_output = platform::ChildStream::Pipe,
      .standard_error = platform::ChildStream::Null,
      .descriptors = platform::ChildDescriptors::StandardOnly,
      .standard_input = platform::ChildInput::Null,
      .group = platform::ChildGroup::Own,
  });
  if (!started) {
    return fail("The downloaded converter could not be started: " + platform::error_text(started.error()));
  }
  platform::ChildProcess child = std::move(*started);
  auto output = std::make_shared<ProbeOutput>();
  auto reader = spawn_named_thread(
      "ffmpeg-probe-reader", [pipe = std::move(child.standard_output), output] { read_probe_output(pipe, *output); });
  if (!reader) {
    end_probe_child(child);
    return fail("The downloaded converter could not be checked: " + reader.error().message);
  }
  auto finish = [&](std::optional<std::string> failure) -> Result<void> {
    output->child_gone.store(true, std::memory_order_release);
    reader->join();
    if (failure) return fail(std::move(*failure));
    return ok();
  };

  const Instant deadline = now(clock) + kProbeTimeLimit;
  platform::ChildExit exit;
  for (;;) {
    auto state = platform::poll_child(child);
    if (!state) {
      end_probe_child(child);
      return finish("The downloaded converter could not be checked: " + platform::error_text(state.error()));
    }
    if (*state) {
      exit = **state;
      break;
    }
    if (now(clock) >= deadline) {
      end_probe_child(child);
      return finish(std::string(kProbeTooSlow));
    }
    sleep_for(clock, kProbePollInterval);
  }
  if (exit.exit_code != 0 || exit.signal != 0) return finish(std::string(kProbeFailedRun));
  MURMLET_TRY_VOID(finish(std::nullopt));
  const std::string text = output->failed ? std::string() : lossy_utf8(output->bytes);
  if (text.find("ffmpeg version") == std::string::npos) return fail(std::string(kProbeNotFfmpeg));
  return ok();
}

}  // namespace murmlet
