#pragma once
// The record of the active dictation, guarded by the runtime's mutex. Dictation and meeting
// starts, the copy commands and a settings save all take this lock first (before the
// application-state lock), so none of them can interleave with another.
#include <cstdint>

namespace murmlet {

struct DictationSlot {
  // A session is active (pending or running) from its start until paste delivery ends it.
  bool session_active = false;
  std::uint64_t session_id = 0;
  // Set while a finished text is being put on the clipboard, by paste delivery or by a copy
  // command; no dictation starts and no other copy begins meanwhile.
  bool final_text_copying = false;
};

}  // namespace murmlet
