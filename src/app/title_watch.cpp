/*
 * Turns application-state events into a small view for the meeting-title worker. An event arrives
 * either as text, which is decoded into a TitleState, or as an AppState record; both are reduced
 * to a TitleSource, so the same code handles them from there on. That code interrupts automatic
 * titles when they may not run, then stores the view and rings the wakeup only if the view differs
 * from the stored one. register_title_watch connects both paths to the shell.
 */
#include "app/title_watch.h"

#include <array>
#include <utility>

#include "app/app_snapshot.h"
#include "meetings/meeting_ai.h"

namespace murmlet {

namespace {

using json::DecodeError;
using json::EnumName;

constexpr std::array<EnumName<DictationState>, 6> kTitleStateNames = {{
    {"idle", DictationState::Idle},
    {"loading", DictationState::Loading},
    {"listening", DictationState::Listening},
    {"finishing", DictationState::Finishing},
    {"cleaning", DictationState::Cleaning},
    {"error", DictationState::Error},
}};

constexpr std::array<EnumName<ModelKind>, 2> kModelKindNames = {{
    {"asr", ModelKind::Asr},
    {"cleanup", ModelKind::Cleanup},
}};

// Puts the element's index in front of the path the inner decoder reported: an error at /1/2
// inside element 3 becomes /3/1/2.
DecodeError at_index(std::size_t index, DecodeError error) {
  return DecodeError{json::Pointer() / index / error.at, std::move(error.reason)};
}

// Records may also come as arrays of their members in declared order, exactly that many.
std::optional<DecodeError> check_member_array(const json::Value& value, std::size_t members) {
  if (value.size() == members) return std::nullopt;
  return DecodeError{json::Pointer(), "expected an array of " + std::to_string(members) + " members"};
}

// Decodes one array element into a field, which keeps its old value on failure. The index is not
// checked here, so callers run check_member_array first.
template <class T, class Decode>
std::optional<DecodeError> read_element(const json::Value& array, std::size_t index, T& field, Decode decode) {
  auto decoded = decode(array[index]);
  if (!decoded) return at_index(index, std::move(decoded.error()));
  field = std::move(*decoded);
  return std::nullopt;
}

json::Decoded<Model> decode_model(const json::Value& value) {
  Model model;
  if (value.is_array()) {
    // The count must match the reads below, and their order is the format: a new member of the
    // array form needs a change to both.
    if (auto error = check_member_array(value, 9)) return std::unexpected(*error);
    auto kind = [](const json::Value& v) { return json::decode_enum<ModelKind>(v, kModelKindNames); };
    // The first failure is kept and the remaining elements are not decoded, so the reported path
    // names the earliest bad member.
    std::optional<DecodeError> error;
    if (!error) error = read_element(value, 0, model.id, json::decode_string);
    if (!error) error = read_element(value, 1, model.name, json::decode_string);
    if (!error) error = read_element(value, 2, model.kind, kind);
    if (!error) error = read_element(value, 3, model.ready, json::decode_bool);
    if (!error) error = read_element(value, 4, model.state, json::decode_string);
    if (!error) error = read_element(value, 5, model.description, json::decode_string);
    if (!error) error = read_element(value, 6, model.size_bytes, json::decode_integer<std::uint64_t>);
    if (!error) error = read_element(value, 7, model.installable, json::decode_bool);
    if (!error) error = read_element(value, 8, model.removable, json::decode_bool);
    if (error) return std::unexpected(*error);
    return model;
  }
  if (!value.is_object()) return std::unexpected(DecodeError{json::Pointer(), "expected struct Model"});
  json::ObjectReader reader(value);
  reader.required("id", model.id);
  reader.required("name", model.name);
  reader.required("kind", model.kind, kModelKindNames);
  reader.required("ready", model.ready);
  reader.required("state", model.state);
  reader.required("description", model.description);
  reader.required("sizeBytes", model.size_bytes);
  reader.required("installable", model.installable);
  reader.required("removable", model.removable);
  // The calls above return nothing that is checked; a missing or badly typed member comes to light
  // here.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return model;
}

json::Decoded<TitleState> decode_title_state(const json::Value& value) {
  TitleState state;
  if (value.is_array()) {
    // Same scheme as in decode_model, with the order state, meetingRecording, settings, models.
    if (auto error = check_member_array(value, 4)) return std::unexpected(*error);
    auto dictation_state = [](const json::Value& v) { return json::decode_enum<DictationState>(v, kTitleStateNames); };
    auto models = [](const json::Value& v) { return json::decode_array(v, decode_model); };
    std::optional<DecodeError> error;
    if (!error) error = read_element(value, 0, state.state, dictation_state);
    if (!error) error = read_element(value, 1, state.meeting_recording, json::decode_bool);
    if (!error) error = read_element(value, 2, state.settings, deserialize_settings);
    if (!error) error = read_element(value, 3, state.models, models);
    if (error) return std::unexpected(*error);
    return state;
  }
  if (!value.is_object()) return std::unexpected(DecodeError{json::Pointer(), "expected struct TitleState"});
  json::ObjectReader reader(value);
  reader.required("state", state.state, kTitleStateNames);
  reader.required("meetingRecording", state.meeting_recording);
  reader.required("settings", state.settings, deserialize_settings);
  reader.required("models", state.models, json::array_of(decode_model));
  if (auto error = reader.finish()) return std::unexpected(*error);
  return state;
}

}  // namespace

json::Decoded<TitleState> parse_title_state(std::string_view text) {
  // Repeated keys are refused: the settings inside are read straight from the event text.
  auto document = json::parse_document(text, json::DuplicateKeys::Refuse);
  if (!document) return std::unexpected(DecodeError{json::Pointer(), document.error().reason});
  return decode_title_state(*document);
}

namespace {

// The members of a state that the view is made of, wherever they were read.
struct TitleSource {
  DictationState state;
  bool meeting_recording;
  // Borrowed, not copied: a TitleSource may not outlive the state or snapshot it was made from.
  const Settings& settings;
  const std::vector<Model>& models;
};

bool is_ready_cleanup_model(const Model& model) { return model.kind == ModelKind::Cleanup && model.ready; }

bool is_idle(const TitleSource& source) { return !is_busy_dictation_state(source.state) && !source.meeting_recording; }

// Copies out what the worker needs. is_view_of compares the same members, so one added here must
// be added there too, or its changes would never wake the worker.
TitleView view_of(const TitleSource& source) {
  TitleView view;
  view.notes_model = source.settings.notes_model;
  for (const Model& model : source.models) {
    if (is_ready_cleanup_model(model)) view.ready_cleanup_model_ids.push_back(model.id);
  }
  view.auto_meeting_titles = source.settings.auto_meeting_titles;
  view.idle = is_idle(source);
  view.text_acceleration = source.settings.text_acceleration;
  return view;
}

// Whether `view` is the view of `source`, compared in place.
bool is_view_of(const TitleView& view, const TitleSource& source) {
  if (view.auto_meeting_titles != source.settings.auto_meeting_titles || view.idle != is_idle(source) ||
      view.text_acceleration != source.settings.text_acceleration || view.notes_model != source.settings.notes_model) {
    return false;
  }
  // Walks the ready cleanup models in step with the stored ids, so a changed order counts as a
  // change. With stored ids a and b, a source holding a and c fails at the second id.
  std::size_t next = 0;
  for (const Model& model : source.models) {
    if (!is_ready_cleanup_model(model)) continue;
    if (next == view.ready_cleanup_model_ids.size() || view.ready_cleanup_model_ids[next] != model.id) return false;
    ++next;
  }
  // Catches a source that ran out early: with a and b stored and only a still ready, next stops at
  // 1 while the size is 2.
  return next == view.ready_cleanup_model_ids.size();
}

TitleSource source_of(const TitleState& state) {
  return TitleSource{state.state, state.meeting_recording, state.settings, state.models};
}

TitleSource source_of(const AppState& snapshot) {
  return TitleSource{snapshot.state, snapshot.meeting_recording, snapshot.settings, snapshot.models};
}

void watch_title_source(TitleWorkerRecord& record, const TitleSource& source) {
  // On every such event, changed view or not: foreground work gets the local model at once.
  if (!(is_idle(source) && source.settings.auto_meeting_titles)) interrupt_automatic_titles(record);

  // Locked only after the interruption above, so a broken view lock loses the new view but still
  // stops the running title job.
  auto stored = lock(record.view);
  if (!stored) return;
  // Before the first event nothing is stored, so that event always stores a view and rings.
  if (**stored && is_view_of(***stored, source)) return;
  **stored = view_of(source);
  // Rung after the view is stored, so a worker that wakes finds the new view and not the old one.
  ring_title_wakeup(record.wakeup);
}

}  // namespace

TitleView title_view_from_state(const TitleState& state) { return view_of(source_of(state)); }

void watch_app_state_for_titles(TitleWorkerRecord& record, std::string_view payload) {
  auto state = parse_title_state(payload);
  if (!state) return;
  // The source refers into the local state, which lives until this call returns.
  watch_title_source(record, source_of(*state));
}

void watch_app_snapshot_for_titles(TitleWorkerRecord& record, const AppState& snapshot) {
  watch_title_source(record, source_of(snapshot));
}

std::optional<shell::ListenerId> register_title_watch(const shell::EventSink& sink,
                                                      std::shared_ptr<TitleWorkerRecord> record) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
  // only one registers a listener.
  if (record->watch_registered.exchange(true)) return std::nullopt;
  shell::ListenerId id = shell::listen_snapshot_event(
      sink, std::string(kAppStateEvent),
      [record](std::string_view payload) { watch_app_state_for_titles(*record, payload); },
      [record](const AppState& snapshot) { watch_app_snapshot_for_titles(*record, snapshot); });
  // Gives the worker a first wakeup that does not depend on an event arriving.
  ring_title_wakeup(record->wakeup);
  return id;
}

}  // namespace murmlet
