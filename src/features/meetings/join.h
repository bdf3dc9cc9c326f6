#pragma once
// Joining two or more saved meetings, in the order the user gives, into one new meeting whose
// tracks are the parts' tracks one after another: the body of the join command. The parts are
// only read. The new meeting is `importing` while its audio is copied, an operation of the
// meeting library that the cancel command can stop, and ends `ready` (with the parts' warnings
// and outages carried over to their places in the joined timeline), `failed` or `cancelled`.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "meetings/joined_tracks.h"
#include "meetings/meeting_record.h"
#include "shell/events.h"

namespace murmlet {

struct Runtime;

inline constexpr std::size_t kJoinMinMeetings = 2;
inline constexpr std::size_t kJoinMaxMeetings = 32;
// A default title is this many characters of the first part's title and " (joined)".
inline constexpr std::size_t kJoinDefaultTitleMaxChars = 1'000;

// Joins the meetings `ids` (2 to 32, each once) into a new meeting titled `title`, or after the
// first part without one; the joined meeting's detail as stored. The application state is
// published through `events` once a joined meeting exists, whatever its end.
Result<MeetingDetail> run_meeting_join(Runtime& runtime, const shell::EventSink& events,
                                       const std::vector<std::string>& ids, const std::optional<std::string>& title,
                                       const JoinFileCalls& calls = platform_join_file_calls());

}  // namespace murmlet
