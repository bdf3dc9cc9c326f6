#pragma once
// The commands that make meetings: start and stop a recording, import a media file, join
// meetings, and the screen tab's meeting button, which shows the recording reminder before the
// first recording. Each hands the recorder's work to the blocking pool and answers the meeting's
// detail or one error text; both doors share these bodies.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meetings/meeting_record.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::string_view kMeetingRecorderFailedPrefix = "Meeting recorder failed: ";

// The recorder's jobs as the commands run them on the blocking pool: the recorder's own, or in a
// test one that shows how a job that never answers (it threw) is reported. The commands refer to
// the jobs, which outlive the call.
struct MeetingRecorderJobs {
  std::function<Result<MeetingDetail>(const std::shared_ptr<Runtime>&, const shell::App&, const std::string& title,
                                      const std::string& source)>
      start;
  std::function<Result<MeetingDetail>(const std::shared_ptr<Runtime>&, const shell::App&)> stop;
  std::function<Result<MeetingDetail>(const std::shared_ptr<Runtime>&, const std::string& path)> import;
  std::function<Result<MeetingDetail>(const std::shared_ptr<Runtime>&, const shell::App&,
                                      const std::vector<std::string>& ids, const std::optional<std::string>& title)>
      join;
};
// The recorder's own jobs.
const MeetingRecorderJobs& meeting_recorder_jobs();

// A blank or absent title becomes "Untitled meeting"; `source` is checked against the settings.
asio::awaitable<Result<MeetingDetail>> start_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                     std::optional<std::string> title, std::string source,
                                                     const MeetingRecorderJobs& jobs);
// The stopped meeting, its transcription to follow.
asio::awaitable<Result<MeetingDetail>> stop_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                    const MeetingRecorderJobs& jobs);
// Answers once the file is converted and stored as a meeting.
asio::awaitable<Result<MeetingDetail>> import_media(shell::App app, std::shared_ptr<Runtime> runtime, std::string path,
                                                    const MeetingRecorderJobs& jobs);
asio::awaitable<Result<MeetingDetail>> join_meetings(shell::App app, std::shared_ptr<Runtime> runtime,
                                                     std::vector<std::string> ids, std::optional<std::string> title,
                                                     const MeetingRecorderJobs& jobs);

// The screen tab's meeting button. Before the first recording it shows the recording reminder
// for the stored meeting source, stores the acknowledgement with the source the person chose,
// asks for the system-audio permission where it is not yet determined, and then starts an
// untitled recording. An overtaken or cancelled start answers "MEETING_START_CANCELLED".
asio::awaitable<Result<MeetingDetail>> screen_tab_meeting(shell::App app, std::shared_ptr<Runtime> runtime,
                                                          const MeetingRecorderJobs& jobs);

}  // namespace murmlet
