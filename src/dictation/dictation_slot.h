#pragma once
// The control record of the dictation, guarded by the runtime's mutex: the one record of which
// dictation runs, where its text goes and what it holds for its whole life. Dictation and meeting
// starts, the copy commands and a settings save all take this lock first (before the
// application-state lock), so none of them can interleave with another. The onboarding
// microphone check is not kept here but in the runtime's own slot.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/threads.h"
#include "dictation/target_app.h"
#include "resources/resource_state.h"

namespace murmlet {

// The identity thread of one dictation's target and the cells it fills. Whoever lets go of the
// last reference waits for the thread, which only reads a few files under /proc.
struct TargetIdentity {
  std::shared_ptr<TargetAppCells> cells = std::make_shared<TargetAppCells>();
  std::thread thread;

  TargetIdentity() = default;
  TargetIdentity(const TargetIdentity&) = delete;
  TargetIdentity& operator=(const TargetIdentity&) = delete;
  ~TargetIdentity() { join_unless_current(thread); }
};

struct DictationSlot {
  // A session is active (pending or running) from its start until paste delivery ends it, or
  // until the publisher has handled its failure or cancellation.
  bool session_active = false;
  // The engine session number of the active dictation.
  std::uint64_t engine_session = 0;
  // The session id the start was asked for (the runtime's session counter at the request).
  std::uint64_t session_id = 0;
  // The application that was in front when the dictation started.
  bool target_captured = false;
  pid_t target_pid = 0;
  std::shared_ptr<TargetIdentity> target_identity;
  // When the publisher last applied a level; levels are applied at most every 100 ms.
  std::optional<Instant> last_level_at;
  // Held for the whole dictation.
  std::optional<BusyToken> busy;
  // The data store's revision when the dictation started.
  std::uint64_t store_revision_at_start = 0;
  // The store's doNotSaveDictations revision when the dictation started: a result is not saved
  // once it moved, even when the setting was turned back.
  std::uint64_t do_not_save_revision_at_start = 0;
  // Set while a finished text is being put on the clipboard, by paste delivery or by a copy
  // command; no dictation starts and no other copy begins meanwhile.
  bool final_text_copying = false;
  // doNotSaveDictations at the start.
  bool do_not_save = false;
};

}  // namespace murmlet
