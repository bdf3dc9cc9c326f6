// The names of the doors' lists whose commands have no row in this build yet. The lists' order
// is fixed, so each name keeps its place here; the change that builds a command adds its row with
// these places and takes its line out of this list, and touches no door.
#include "commands/command_table.h"

namespace murmlet {

namespace {

constexpr NotYetRouted kNotYetRouted[] = {
    {"prepare_report", {.front_end = 22}},
    {"send_report", {.front_end = 23}},
    {"copy_report", {.front_end = 24}},
    {"open_report_issues", {.front_end = 25}},
    {"download_update", {.front_end = 27, .socket = 81}},
    {"restart_to_update", {.front_end = 28, .socket = 82}},
    {"dismiss_update_notice", {.front_end = 29, .socket = 83}},
    {"screen_tab_meeting", {.front_end = 66, .socket = 16}},
    {"start_meeting", {.front_end = 85, .socket = 35, .socket_args = "title, source"}},
    {"stop_meeting", {.front_end = 86, .socket = 36}},
    {"import_media", {.front_end = 87, .socket = 37, .socket_args = "path"}},
    {"join_meetings", {.front_end = 88, .socket = 38, .socket_args = "ids, title?"}},
    {"clean_meeting", {.front_end = 90, .socket = 42, .socket_args = "id"}},
    {"generate_notes", {.front_end = 91, .socket = 46, .socket_args = "id, preset, instructions"}},
    {"export_meeting", {.front_end = 98, .socket = 47, .socket_args = "id, path, format, transcriptVersion?"}},
    {"export_meeting_audio", {.front_end = 99, .socket = 48, .socket_args = "id, path"}},
};

}  // namespace

std::span<const NotYetRouted> not_yet_routed_commands() { return kNotYetRouted; }

}  // namespace murmlet
