#include "shell/events.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/recording_event_sink.h"

namespace murmlet::shell {
namespace {

using murmlet::testing::RecordedEvent;
using murmlet::testing::RecordingEventSink;

TEST(Events, EmitReachesEveryWindowAndTheListenersOfThatName) {
  RecordingEventSink recorder;
  std::vector<std::string> app_state;
  std::vector<std::string> other;
  listen_event(recorder.sink(), "app-state", [&](std::string_view payload) { app_state.emplace_back(payload); });
  listen_event(recorder.sink(), "dictation-error", [&](std::string_view payload) { other.emplace_back(payload); });

  ASSERT_TRUE(emit_event(recorder.sink(), "app-state", R"({"revision":1})").has_value());
  EXPECT_EQ(recorder.events(), (std::vector<RecordedEvent>{{std::nullopt, "app-state", R"({"revision":1})"}}));
  EXPECT_EQ(app_state, (std::vector<std::string>{R"({"revision":1})"}));
  EXPECT_TRUE(other.empty());
}

TEST(Events, TargetedEventsReachOnlyThatWindow) {
  RecordingEventSink recorder("murmlet", {"main", "overlay"});
  bool heard = false;
  listen_event(recorder.sink(), "navigate-page", [&](std::string_view) { heard = true; });

  ASSERT_TRUE(emit_event_to(recorder.sink(), "main", "navigate-page", R"("dictation")").has_value());
  EXPECT_FALSE(emit_event_to(recorder.sink(), "cursor", "navigate-page", R"("dictation")").has_value());
  EXPECT_EQ(recorder.events(), (std::vector<RecordedEvent>{{"main", "navigate-page", R"("dictation")"}}));
  EXPECT_FALSE(heard);
}

TEST(Events, NamesAreCheckedBeforeAnythingIsSent) {
  RecordingEventSink recorder;
  for (std::string_view name : {"", "app state", "app.state", "état"}) {
    EXPECT_FALSE(emit_event(recorder.sink(), name, "{}").has_value()) << name;
    EXPECT_FALSE(emit_event_to(recorder.sink(), "main", name, "{}").has_value()) << name;
  }
  for (std::string_view name : {"app-state", "tauri://focus", "cli_server-stopped2"})
    EXPECT_TRUE(is_valid_event_name(name));
  EXPECT_TRUE(recorder.events().empty());
}

TEST(Events, ListenersMayEmitAndStopListening) {
  RecordingEventSink recorder;
  EventSink sink = recorder.sink();  // copies share the listeners
  int calls = 0;
  ListenerId id = listen_event(sink, "ping", [&](std::string_view) {
    ++calls;
    (void)emit_event(sink, "pong", "{}");
  });
  ASSERT_TRUE(emit_event(recorder.sink(), "ping", "{}").has_value());
  unlisten_event(recorder.sink(), id);
  ASSERT_TRUE(emit_event(recorder.sink(), "ping", "{}").has_value());

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorder.events().size(), 3U);  // ping, pong, ping
}

TEST(Events, SnapshotListenersTakeTheRecordWhereOneIsSentAndTheTextOtherwise) {
  RecordingEventSink recorder;
  std::vector<std::string> texts;
  std::vector<std::string> snapshot_texts;
  std::vector<std::uint64_t> snapshot_revisions;
  listen_event(recorder.sink(), "app-state", [&](std::string_view payload) { texts.emplace_back(payload); });
  ListenerId id = listen_snapshot_event(
      recorder.sink(), "app-state", [&](std::string_view payload) { snapshot_texts.emplace_back(payload); },
      [&](const AppState& snapshot) { snapshot_revisions.push_back(snapshot.revision); });

  AppState snapshot = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
  snapshot.revision = 5;
  ASSERT_TRUE(emit_snapshot_event(recorder.sink(), "app-state", R"({"revision":5})", snapshot).has_value());
  ASSERT_TRUE(emit_event(recorder.sink(), "app-state", R"({"revision":6})").has_value());
  // Another name: the snapshot goes to no listener of app-state.
  ASSERT_TRUE(emit_snapshot_event(recorder.sink(), "other", "{}", snapshot).has_value());

  EXPECT_EQ(recorder.events(), (std::vector<RecordedEvent>{{std::nullopt, "app-state", R"({"revision":5})"},
                                                           {std::nullopt, "app-state", R"({"revision":6})"},
                                                           {std::nullopt, "other", "{}"}}));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"revision":5})", R"({"revision":6})"}));
  EXPECT_EQ(snapshot_revisions, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(snapshot_texts, (std::vector<std::string>{R"({"revision":6})"}));

  unlisten_event(recorder.sink(), id);
  ASSERT_TRUE(emit_snapshot_event(recorder.sink(), "app-state", R"({"revision":7})", snapshot).has_value());
  EXPECT_EQ(snapshot_revisions.size(), 1U);
  EXPECT_EQ(texts.size(), 3U);
  EXPECT_FALSE(emit_snapshot_event(recorder.sink(), "app state", "{}", snapshot).has_value());
}

TEST(Events, HeadlessSinkHasNoWindowsAndNoTray) {
  EventSink headless;
  bool heard = false;
  listen_event(headless, "app-state", [&](std::string_view) { heard = true; });
  EXPECT_TRUE(emit_event(headless, "app-state", "{}").has_value());
  EXPECT_TRUE(heard);
  EXPECT_FALSE(emit_event_to(headless, "main", "app-state", "{}").has_value());
  EXPECT_FALSE(set_tray_tooltip(headless, "murmlet", "Murmlet").has_value());
}

}  // namespace
}  // namespace murmlet::shell
