#pragma once
// Recorder seams for a machine with no capture device at all.
#include <string_view>
#include <thread>
#include <utility>

#include "audio/permission_state.h"
#include "base/result.h"
#include "recording/recorder_start.h"

namespace murmlet::testing {

// Openers that never find a device, run inline on the recorder thread: a recording that starts at
// once, runs with no source until its stop flag ends it, and then answers that it heard nothing.
inline RecorderStartSeams sourceless_recorder_seams(PermissionState permission = PermissionState::Ready) {
  RecorderStartSeams seams;
  seams.opener = [](SourceOpenRequest request) { (void)request.answer.try_send(fail("No such device.")); };
  seams.start_opener_thread = [](std::move_only_function<void()> body) -> Result<std::thread> {
    body();
    return std::thread();
  };
  seams.permission_status = [permission] { return permission; };
  seams.trace = [](std::string_view, std::uint64_t) {};
  return seams;
}

}  // namespace murmlet::testing
