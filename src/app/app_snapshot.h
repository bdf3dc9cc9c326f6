#pragma once
// The app-state snapshot: an independent copy of the application state with its revisions
// advanced and the update view built fresh; its two JSON forms; and publishing it to the windows,
// the core's listeners and the tray tooltip.
//
// Text form (front-end event and commands): compact, keys in the record's order, 32-bit floats
// in their shortest form (0.1). Value form (control socket): a json::Value, so keys come out
// sorted at every level, with floats widened to 64 bits (0.10000000149011612). Both write absent
// values as null and never write `runningSessionId`.
//
// The control socket's replies carry the value form's compact text, which is written directly
// like the text form, in its known key order: byte for byte what json::write_compact gives for
// the value, at the cost of the text form rather than of a generic tree of a whole dictation.

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "base/result.h"
#include "json/json.h"
#include "setup/updater.h"
#include "shell/events.h"
#include "store/store.h"

namespace murmlet {

inline constexpr std::string_view kAppStateEvent = "app-state";
inline constexpr std::string_view kTrayItemId = "murmlet";

// What a snapshot is read from: the Runtime's application state and updater record, and the data
// store whose revision counter becomes `meetingsRevision`.
struct SnapshotSources {
  AppStateMutex& app_state;
  UpdaterMutex& updater;
  const DataStore& store;
};

// Raises the revision (saturating) and stores the store's revision under the state lock, copies
// the record, then builds `update` under the updater lock. The two locks are never held together.
// Fails with the state lock's or the updater lock's message; a revision raised before an updater
// failure stays raised.
Result<AppState> build_app_snapshot(const SnapshotSources& sources);

// Appends the text form to `out`.
Result<void> write_app_snapshot_json(const AppState& snapshot, std::string& out);
// The text form in a new buffer.
Result<std::string> app_snapshot_to_json(AppState snapshot);
// The value form.
Result<json::Value> app_snapshot_to_value(AppState snapshot);
// Appends the value form's compact text to `out`, written directly (see above). Fails, as the
// text form does, when a text is not valid UTF-8.
Result<void> write_app_snapshot_value_json(const AppState& snapshot, std::string& out);
// The value form's compact text in a new buffer.
Result<std::string> app_snapshot_to_value_json(AppState snapshot);

// "Meeting recording" while a meeting records, else the label of the dictation state.
std::string_view tray_state_label(const AppState& state);
// "Murmlet · {hotkey} · {label}".
std::string tray_tooltip_text(const AppState& state);

// Builds a snapshot and sends it as `app-state` to every window and core listener, then sets the
// tray tooltip from the live record. Failures are dropped: a broken state lock sends nothing and
// leaves the tooltip. Never call it while holding the state lock.
void publish_app_state(const SnapshotSources& sources, const shell::EventSink& sink);

// Sends `snapshot`, which the caller has just built, as publish_app_state sends its own, so that a
// command that also answers a snapshot builds one for both.
void publish_app_snapshot(const SnapshotSources& sources, const AppState& snapshot, const shell::EventSink& sink);

// Builds one snapshot, publishes it and answers it: a command's last step. A broken state lock
// publishes nothing and fails with its message.
Result<AppState> publish_and_answer_snapshot(const SnapshotSources& sources, const shell::EventSink& sink);

// Puts `text` into the message line (`error`) and publishes. With a broken state lock the text is
// dropped and the (failing) publish still runs.
void set_app_message_and_publish(const SnapshotSources& sources, const shell::EventSink& sink, std::string text);

}  // namespace murmlet
