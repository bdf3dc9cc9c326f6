#pragma once
// The title watch: a core listener of `app-state` that tells the background meeting-title worker
// what the application is doing. It interrupts a running title job as soon as the application
// is busy or automatic titles are off, and wakes the worker whenever its view changes.
//
// Published snapshots reach it as records (shell::listen_snapshot_event): it compares the stored
// view with the record's few members in place, so an event that changes nothing costs no copy
// and no parse of the dictation texts; an app-state event sent as text alone is parsed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "json/json_decode.h"
#include "meetings/meeting_ai.h"
#include "shell/events.h"
#include "store/settings.h"

namespace murmlet {

struct TitleWorkerRecord;

// The parts of a snapshot the watch reads; every other key is skipped.
struct TitleState {
  DictationState state = DictationState::Idle;
  bool meeting_recording = false;
  Settings settings;
  std::vector<Model> models;
};

// Reads an event's text: an object (or an array of the four members in order) whose `state`
// is one of the six state names, `settings` read by the settings rules with repeated keys
// refused, and every `models` entry with its nine members.
json::Decoded<TitleState> parse_title_state(std::string_view text);

TitleView title_view_from_state(const TitleState& state);

// The listener body, once per `app-state` event. An unreadable payload or a broken record lock
// drops the event silently.
void watch_app_state_for_titles(TitleWorkerRecord& record, std::string_view payload);
// The same for an event whose snapshot is at hand.
void watch_app_snapshot_for_titles(TitleWorkerRecord& record, const AppState& snapshot);

// Registers the watch once per record (the record's once-flag), then wakes the worker once.
// The shell's id of the listener when this call registered it; none when it was registered before.
std::optional<shell::ListenerId> register_title_watch(const shell::EventSink& sink,
                                                      std::shared_ptr<TitleWorkerRecord> record);

}  // namespace murmlet
