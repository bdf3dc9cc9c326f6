// The meeting library commands, as both doors reach them.
#include "app/runtime.h"
#include "commands/command_table.h"
#include "meetings/meeting_record.h"

namespace murmlet {

namespace {

Result<MeetingDetail> get_meeting(const CommandContext& context, const std::string& id) {
  MeetingRecord record = MURMLET_TRY(load_meeting_record(context.runtime->meetings, id));
  return std::move(record.detail);
}

CommandOutput meeting_detail_output(const MeetingDetail& detail) {
  return record_output(meeting_detail_to_json(detail));
}

}  // namespace

std::vector<CommandRow> meeting_command_rows() {
  return {
      command_row<RunsOn::CallingThread>("get_meeting", TakesRuntime::Yes, arguments(text("id")), get_meeting,
                                         meeting_detail_output, {.front_end = 84, .socket = 34, .socket_args = "id"}),
  };
}

}  // namespace murmlet
