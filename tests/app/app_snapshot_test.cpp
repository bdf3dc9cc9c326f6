/*
 * Builds numbered snapshots of the application state, writes them as JSON and publishes them to
 * windows, listeners and the tray tooltip, checking each step. Two JSON forms are held side by
 * side: the text form keeps the record order and the shortest float digits, while the value form
 * sorts its keys and widens floats to double. The snapshot tests work on a fixture whose state and
 * updater sit behind locks, and a build raises the revision kept in that shared state. The
 * publishing tests pass the same sources to a recording sink and read the events and tooltips back
 * from it.
 */
#include "app/app_snapshot.h"

#include <cmath>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include "resources/resource_state.h"
#include "support/app_state_samples.h"
#include "support/model_fixtures.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::poison;
using testing::populated_app_state;
using testing::RecordedEvent;
using testing::RecordingEventSink;
using testing::SnapshotFixture;
using testing::TempDir;
using testing::TooltipChange;

// Expects the writing to succeed. Tests for refused text call app_snapshot_to_json themselves so
// that they can read the error.
std::string text_form(const AppState& state) { return app_snapshot_to_json(state).value(); }
// The value form as the generic writer gives it for the value, and as the socket writes it.
std::string value_form(const AppState& state) {
  // Building a generic value first is what sorts the keys and widens the floats, so this slower
  // path serves as the reference for written_value_form.
  return json::write_compact(app_snapshot_to_value(state).value()).value();
}
// Must equal value_form byte for byte; the tests below compare the two for many states.
std::string written_value_form(const AppState& state) { return app_snapshot_to_value_json(state).value(); }
std::string settings_text(const Settings& settings) { return json::write_compact(settings_to_json(settings)).value(); }
// Wrapping the settings in json::Value before writing sorts their keys. Without the wrap they
// would keep the record order and not fit inside the expected value form.
std::string sorted_settings_text(const Settings& settings) {
  return json::write_compact(json::Value(settings_to_json(settings))).value();
}

// Parses into json::Record because it keeps the keys in the order of the text; json::Value would
// sort them and hide a wrong order. The record is a named local so that it outlives the loop over
// its items.
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  json::Record record = json::Record::parse(text);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// Top-level keys in the order the text form writes them. A sorted copy is also checked against the
// value form, so a new snapshot field needs one entry here, at its written position.
// running_session_id has no entry because it must not be published.
const std::vector<std::string> kKeysInRecordOrder = {"revision",
                                                     "meetingsRevision",
                                                     "sessionId",
                                                     "tabVisible",
                                                     "tabExpanded",
                                                     "tabTemporary",
                                                     "canCopyLast",
                                                     "deliveryNotice",
                                                     "resultSessionId",
                                                     "recognitionCompleteness",
                                                     "recognitionWarnings",
                                                     "settings",
                                                     "recognitionProgress",
                                                     "state",
                                                     "originalText",
                                                     "outputText",
                                                     "preModelText",
                                                     "publicationStage",
                                                     "guardReason",
                                                     "cleanupStatus",
                                                     "interimText",
                                                     "previewText",
                                                     "audioLevel",
                                                     "meetingLevels",
                                                     "meetingSourceStatus",
                                                     "meetingSystemAudio",
                                                     "error",
                                                     "models",
                                                     "devices",
                                                     "meetingRecording",
                                                     "activeMeetingId",
                                                     "capabilities",
                                                     "version",
                                                     "update"};

TEST(AppSnapshotJson, TextFormKeepsTheRecordOrderAndShortestLevels) {
  AppState state = populated_app_state();
  // The settings are spliced in from settings_text, so this test fixes their place in the snapshot
  // but not their own format. The audio level 0.1F appears as 0.1, the shortest digits that read
  // back to the same float.
  std::string expected =
      R"({"revision":7,"meetingsRevision":3,"sessionId":11,"tabVisible":true,"tabExpanded":true,"tabTemporary":true,)"
      R"("canCopyLast":true,"deliveryNotice":"Text ready. Copy it to paste in your editor.","resultSessionId":10,)"
      R"("recognitionCompleteness":"incomplete","recognitionWarnings":["Audio gap"],"settings":)" +
      settings_text(state.settings) +
      R"(,"recognitionProgress":{"stage":"cleanup","elapsedMs":1500},"state":"cleaning",)"
      R"("originalText":"hello \"world\"\n","outputText":"Hello, world.","preModelText":"hello world",)"
      R"("publicationStage":"final","guardReason":"length","cleanupStatus":"applied","interimText":"hel",)"
      R"("previewText":"hello","audioLevel":0.1,"meetingLevels":{"microphone":0.25,"system":0.5},)"
      R"("meetingSourceStatus":["Microphone ready"],"meetingSystemAudio":"capturing",)"
      R"("error":"Queued setup model is unavailable.","models":[{"id":"moonshine-medium","name":"Moonshine Medium",)"
      R"("kind":"asr","ready":true,"state":"installed","description":"Fast English","sizeBytes":123,)"
      R"("installable":false,"removable":true}],"devices":[{"id":"mic-1","name":"USB Mic","isDefault":true}],)"
      R"("meetingRecording":true,"activeMeetingId":"m-1","capabilities":{"autoPaste":true,"systemAudio":true,)"
      R"("systemAudioStatus":"ready","globalShortcut":true,"platform":"macos"},"version":"0.28.8",)"
      R"("update":{"currentVersion":"0.28.8","status":{"state":"available","version":"0.29.0","notes":null,)"
      R"("size":4096},"restartBlockedReason":"Wait for dictation to finish.","installing":false,)"
      R"("noticeDismissed":true}})";
  EXPECT_EQ(text_form(state), expected);
}

TEST(AppSnapshotJson, ValueFormSortsKeysAtEveryLevelAndWidensLevels) {
  AppState state = populated_app_state();
  // Nested objects are sorted too: in the model, sizeBytes now stands before state. The float
  // nearest to 0.1 becomes 0.10000000149011612 as a double, while 0.25 and 0.5 are exact in binary
  // and look the same in both forms.
  std::string expected =
      R"({"activeMeetingId":"m-1","audioLevel":0.10000000149011612,"canCopyLast":true,)"
      R"("capabilities":{"autoPaste":true,"globalShortcut":true,"platform":"macos","systemAudio":true,)"
      R"("systemAudioStatus":"ready"},"cleanupStatus":"applied",)"
      R"("deliveryNotice":"Text ready. Copy it to paste in your editor.",)"
      R"("devices":[{"id":"mic-1","isDefault":true,"name":"USB Mic"}],"error":"Queued setup model is unavailable.",)"
      R"("guardReason":"length","interimText":"hel","meetingLevels":{"microphone":0.25,"system":0.5},)"
      R"("meetingRecording":true,"meetingSourceStatus":["Microphone ready"],"meetingSystemAudio":"capturing",)"
      R"("meetingsRevision":3,"models":[{"description":"Fast English","id":"moonshine-medium","installable":false,)"
      R"("kind":"asr","name":"Moonshine Medium","ready":true,"removable":true,"sizeBytes":123,"state":"installed"}],)"
      R"("originalText":"hello \"world\"\n","outputText":"Hello, world.","preModelText":"hello world",)"
      R"("previewText":"hello","publicationStage":"final","recognitionCompleteness":"incomplete",)"
      R"("recognitionProgress":{"elapsedMs":1500,"stage":"cleanup"},"recognitionWarnings":["Audio gap"],)"
      R"("resultSessionId":10,"revision":7,"sessionId":11,"settings":)" +
      sorted_settings_text(state.settings) +
      R"(,"state":"cleaning","tabExpanded":true,"tabTemporary":true,"tabVisible":true,)"
      R"("update":{"currentVersion":"0.28.8","installing":false,"noticeDismissed":true,)"
      R"("restartBlockedReason":"Wait for dictation to finish.",)"
      R"("status":{"notes":null,"size":4096,"state":"available","version":"0.29.0"}},"version":"0.28.8"})";
  EXPECT_EQ(value_form(state), expected);
}

TEST(AppSnapshotJson, EveryKeyIsWrittenWithNullForAbsentValuesAndTheHiddenIdNever) {
  AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported);
  // 99 is set so that the checks below can search both forms for the hidden id, by number as well
  // as by name.
  state.running_session_id = 99;
  std::string text = text_form(state);
  EXPECT_EQ(top_level_keys(text), kKeysInRecordOrder);

  std::vector<std::string> sorted = kKeysInRecordOrder;
  // Byte order puts capitals before lower-case letters, so meetingSystemAudio sorts ahead of
  // meetingsRevision. The value form uses the same order.
  std::ranges::sort(sorted);
  EXPECT_EQ(top_level_keys(value_form(state)), sorted);

  for (const std::string& form : {text, value_form(state)}) {
    // Reads with at, which fails on a missing key. Indexing with brackets would create the key as
    // null, and a dropped member would pass as an absent value.
    json::Value value = json::Value::parse(form);
    for (const char* key : {"sessionId", "deliveryNotice", "resultSessionId", "recognitionCompleteness",
                            "recognitionProgress", "preModelText", "publicationStage", "guardReason", "cleanupStatus",
                            "meetingLevels", "meetingSystemAudio", "error", "activeMeetingId"}) {
      EXPECT_TRUE(value.at(key).is_null()) << key;
    }
    EXPECT_TRUE(value.at("settings").at("setupProfile").is_null());
    EXPECT_TRUE(value.at("update").at("restartBlockedReason").is_null());
    EXPECT_THAT(form, ::testing::Not(::testing::HasSubstr("running")));
    // This searches the whole text, so a default setting or version that contained 99 would fail
    // here too.
    EXPECT_THAT(form, ::testing::Not(::testing::HasSubstr("99")));
  }
  // A whole level keeps its decimal point: zero is written as 0.0, not 0.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("audioLevel":0.0,)"));
}

TEST(AppSnapshotJson, LevelsAreShortestInTextWidenedInValuesAndNullWhenNotFinite) {
  // One input level with the digits expected in each form. 0.5 and 1.0 are exact and do not change
  // when widened; NaN and the infinities have no JSON number, so both forms write null.
  struct Case {
    float level;
    std::string_view text;
    std::string_view value;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{0.1F, "0.1", "0.10000000149011612"}, Case{0.5F, "0.5", "0.5"}, Case{1.0F, "1.0", "1.0"},
                        Case{nan, "null", "null"}, Case{infinity, "null", "null"}, Case{-infinity, "null", "null"}}) {
    AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
    state.audio_level = c.level;
    // The same level goes into the top-level field and the nested microphone field, so both places
    // are held to one rule. The system level stays at 0.25 to give the pattern a fixed end.
    state.meeting_levels = MeetingLevels{c.level, 0.25F};
    std::string level_text(c.text);
    std::string level_value(c.value);
    // The closing comma matters: without it, a search for 0.1 would also accept the widened
    // 0.10000000149011612.
    EXPECT_THAT(text_form(state), ::testing::HasSubstr(R"("audioLevel":)" + level_text + ","));
    EXPECT_THAT(text_form(state),
                ::testing::HasSubstr(R"("meetingLevels":{"microphone":)" + level_text + R"(,"system":0.25})"));
    EXPECT_THAT(value_form(state), ::testing::HasSubstr(R"("audioLevel":)" + level_value + ","));
    EXPECT_THAT(value_form(state),
                ::testing::HasSubstr(R"("meetingLevels":{"microphone":)" + level_value + R"(,"system":0.25})"));
  }
}

TEST(AppSnapshotJson, UpdatePhasesCarryTheirTagAndMembers) {
  // One update phase with its expected object in record order and in sorted order. Absent members
  // stay as null instead of being left out, as with percent when UpdateDownloading holds no
  // number.
  struct Case {
    UpdatePhase phase;
    std::string_view text;
    std::string_view value;
  };
  const Case cases[] = {
      {UpdateIdle{}, R"({"state":"idle"})", R"({"state":"idle"})"},
      {UpdateChecking{}, R"({"state":"checking"})", R"({"state":"checking"})"},
      {UpdateAvailable{"0.29.0", "Fixes.", std::nullopt},
       R"({"state":"available","version":"0.29.0","notes":"Fixes.","size":null})",
       R"({"notes":"Fixes.","size":null,"state":"available","version":"0.29.0"})"},
      {UpdateDownloading{}, R"({"state":"downloading","percent":null})", R"({"percent":null,"state":"downloading"})"},
      {UpdateDownloading{42}, R"({"state":"downloading","percent":42})", R"({"percent":42,"state":"downloading"})"},
      {UpdateReady{"0.29.0", std::nullopt}, R"({"state":"ready","version":"0.29.0","notes":null})",
       R"({"notes":null,"state":"ready","version":"0.29.0"})"},
      {UpdateFailed{"The update could not be verified."},
       R"({"state":"error","message":"The update could not be verified."})",
       R"({"message":"The update could not be verified.","state":"error"})"},
  };
  for (const Case& c : cases) {
    AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
    state.update.status = c.phase;
    // In record order status is followed by restartBlockedReason, so the pattern ends there and an
    // extra member in the phase object cannot slip through.
    EXPECT_THAT(text_form(state),
                ::testing::HasSubstr(R"("status":)" + std::string(c.text) + R"(,"restartBlockedReason")"));
    // In sorted order status is the last member of update, after restartBlockedReason, so the
    // brace that closes update follows it directly.
    EXPECT_THAT(value_form(state), ::testing::HasSubstr(R"("status":)" + std::string(c.value) + "}"));
  }
}

TEST(AppSnapshotJson, TextThatIsNotUtf8IsAWriterError) {
  AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
  // The byte C3 opens a two-byte UTF-8 sequence, but an opening bracket cannot continue it. The
  // bad text sits in a model id, so nested text is covered as well as top-level fields.
  state.models.push_back(Model{.id = "bad\xC3("});
  auto text = app_snapshot_to_json(state);
  // An assertion that stops the test, because there is no error to read when the writing succeeds.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message,
            "The application state could not be written because it holds text that is not valid UTF-8.");
}

// A snapshot as large as a long dictation makes it: texts with every kind of character the
// writers treat apart (escapes, other controls, DEL, several scripts, four-byte sequences, U+2028),
// thousands of models, and levels whose widened digits are longer than the float's.
AppState large_app_state() {
  AppState s = populated_app_state();
  // This sentence, the counts and the levels below all feed the recorded sizes and digests of the
  // large snapshot test. Changing a single byte here makes that test fail even when the writers
  // are unchanged.
  const std::string sentence =
      "Die Besprechung \"Q3\" beginnt um 9 Uhr; bitte Unterlagen pr\u00FCfen.\n"
      "Tab\there, back\\slash, bell\x07, \x01\x1F\x7F, \b\f\r, \u65E5\u672C\u8A9E, \U0001F399\uFE0F, "
      "line\u2028end, slash / and <tag> & 'quote'. ";
  while (s.output_text.size() < 512u * 1024) s.output_text += sentence;
  for (int i = 0; i < 40; ++i) s.original_text += sentence;
  s.interim_text = sentence + sentence;
  s.preview_text = sentence;
  // Copied after the loop above so that this text is as long as original_text; an earlier copy
  // would hold only the short sample.
  s.pre_model_text = s.original_text;
  // Both forms must print this small level with an exponent, and the widened form needs more
  // digits for it.
  s.audio_level = 1.1817372e-06F;
  // 3.4028235e38 is the largest finite float. It widens to an ordinary double, so it must be
  // written as a number and not as null.
  s.meeting_levels = MeetingLevels{0.1F, 3.4028235e38F};
  s.recognition_warnings = {"Audio gap", sentence};
  s.meeting_source_status = {"Microphone ready", "System audio \u00B7 muted"};
  s.settings.notes_model = "ternary-bonsai-2-27b";
  // Zeta starts with a capital, which byte order places before the lower-case names, and its value
  // holds a character outside ASCII.
  s.settings.component_acknowledgments = {{"whisper", "2"}, {"onnx-runtime", "1.28"}, {"Zeta", "\u00E9"}};
  s.models.clear();
  for (int i = 0; i < 3000; ++i) {
    // The name takes 0 to 39 bytes of the sentence. Its first 39 bytes are ASCII, so the cut
    // cannot split a character; a longer cut could, and the writer would then refuse the whole
    // state. The different divisors mix the flags, kinds and descriptions. The last size is 2999 *
    // 1,000,000 + 17 = 2,999,000,017, beyond a signed 32-bit number.
    s.models.push_back(Model{
        "model-" + std::to_string(i), "Model \"" + std::to_string(i) + "\" \u00B7 " + sentence.substr(0, i % 40),
        i % 2 == 0 ? ModelKind::Asr : ModelKind::Cleanup, i % 3 == 0, i % 5 == 0 ? "downloading" : "installed",
        i % 7 == 0 ? sentence : "A local model", 1'000'000ULL * static_cast<unsigned>(i) + 17, i % 4 == 0, i % 6 != 0});
  }
  for (int i = 0; i < 12; ++i) {
    // These are added to the devices of the sample state, which is not cleared as the models are.
    // The names hold a backslash, a tab and a two-byte character, so escaped and plain bytes meet
    // in one string.
    s.devices.push_back(InputDevice{"device-" + std::to_string(i), "Mic \\" + std::to_string(i) + "\t\u00FC", i == 3});
  }
  s.update.status = UpdateReady{"0.29.0", sentence};
  return s;
}

// The two forms of the large snapshot, byte for byte as they have always been written: their
// sizes and SHA-256 digests were recorded from the writers that built them from generic JSON
// values (the value form) and the first direct writer (the text form).
TEST(AppSnapshotJson, BothFormsOfALargeSnapshotStayByteForByteAsTheyWere) {
  AppState state = large_app_state();
  std::string text = text_form(state);
  std::string value = written_value_form(state);
  // Compared with the generic path first, so a failure tells whether the two value writers
  // disagree or whether both moved away from the recorded bytes.
  EXPECT_EQ(value, value_form(state));
  // Reordering members does not change a length, so the 34 bytes between the two sizes come from
  // number digits. For example, 0.1 takes 3 characters in this form and 0.10000000149011612 takes
  // 19 in the other.
  EXPECT_EQ(text.size(), 1'310'907U);
  EXPECT_EQ(testing::sha256_hex(text), "a5f45c506861a61fac6136c138053a8d064cf5e734e394e25c9e0da5a05aad19");
  EXPECT_EQ(value.size(), 1'310'941U);
  EXPECT_EQ(testing::sha256_hex(value), "f16dccbe38b640ef01981fa61994045493514bc4b6d863596f30056286a6e480");
}

TEST(AppSnapshotJson, WrittenValueFormIsWhatTheGenericWriterGivesForTheValue) {
  // A named change to the state. The expected text is not spelled out, since the generic path
  // supplies it for whatever state results.
  struct Case {
    const char* name;
    std::function<void(AppState&)> apply;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"start values",
       [](AppState& s) { s = initial_app_state(default_settings(), std::nullopt, PermissionState::Unsupported); }},
      {"every field set", [](AppState& s) { s = populated_app_state(); }},
      {"large texts and many models", [](AppState& s) { s = large_app_state(); }},
      {"levels not finite",
       [nan](AppState& s) {
         s.audio_level = nan;
         // Negative zero is a case of its own because a writer can lose the sign; both paths have
         // to print it alike.
         s.meeting_levels = MeetingLevels{std::numeric_limits<float>::infinity(), -0.0F};
       }},
      {"levels of long widened digits",
       [](AppState& s) {
         s.audio_level = 1.1817372e-06F;
         // 1e-45F rounds to the smallest float above zero, which widens to 1.401298464324817e-45.
         // 16777216 is 2 to the power 24, a whole number that must still be written as a
         // floating-point level.
         s.meeting_levels = MeetingLevels{1e-45F, 16777216.0F};
       }},
      {"no lists",
       [](AppState& s) {
         // Empty lists have no elements to separate, so this catches a misplaced comma or a list
         // left out.
         s.models.clear();
         s.devices.clear();
         s.recognition_warnings.clear();
         s.meeting_source_status.clear();
       }},
      {"largest numbers",
       [](AppState& s) {
         // The largest value, 18446744073709551615, does not fit a signed 64-bit number and cannot
         // be held exactly in a double, so it has to be written as an unsigned integer.
         s.revision = std::numeric_limits<std::uint64_t>::max();
         s.session_id = std::numeric_limits<std::uint64_t>::max();
         s.models.push_back(Model{.id = "m", .size_bytes = std::numeric_limits<std::uint64_t>::max()});
       }},
      {"complete recognition", [](AppState& s) { s.recognition_completeness = RecognitionCompleteness::Complete; }},
      {"update checking", [](AppState& s) { s.update.status = UpdateChecking{}; }},
      {"update downloading", [](AppState& s) { s.update.status = UpdateDownloading{7}; }},
      {"update downloading, no percent", [](AppState& s) { s.update.status = UpdateDownloading{}; }},
      {"update ready",
       [](AppState& s) {
         s.update.status = UpdateReady{"0.30.0", "Notes \"quoted\""};
       }},
      {"update failed", [](AppState& s) { s.update.status = UpdateFailed{"The update could not be verified."}; }},
      {"update idle", [](AppState& s) { s.update.status = UpdateIdle{}; }},
  };
  // The state is shared by all the cases and changes pile up. The first three replace it
  // completely; the later ones edit what the case before left, so the largest-numbers case adds
  // its model to the list that the no-lists case emptied. Moving a case changes what the following
  // ones test.
  AppState state = populated_app_state();
  for (const Case& c : cases) {
    c.apply(state);
    EXPECT_EQ(written_value_form(state), value_form(state)) << c.name;
  }
}

TEST(AppSnapshotJson, WrittenValueFormRefusesTextThatIsNotUtf8) {
  AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
  // Here the two-byte sequence is cut off by the end of the text, where the earlier test has a
  // wrong byte after it. Both writers give the same message.
  state.output_text = "caf\xC3";
  auto text = app_snapshot_to_value_json(state);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message,
            "The application state could not be written because it holds text that is not valid UTF-8.");
}

TEST(PublishAppState, SnapshotListenersTakeThePublishedRecord) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  RecordingEventSink recorder;
  std::vector<std::uint64_t> revisions;
  std::vector<std::string> texts;
  // Registers one callback for the payload text and one for the record. A publisher that has the
  // record must call only the second, which is why texts has to stay empty.
  shell::listen_snapshot_event(
      recorder.sink(), "app-state", [&](std::string_view payload) { texts.emplace_back(payload); },
      [&](const AppState& snapshot) {
        revisions.push_back(snapshot.revision);
        // Reading the last recorded event inside the callback also shows that the sink had taken
        // the event before the listener ran, and that both carry the same snapshot.
        EXPECT_EQ(text_form(snapshot), recorder.events().back().payload);
      });

  publish_app_state(fixture.sources(), recorder.sink());
  publish_app_state(fixture.sources(), recorder.sink());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(texts.empty());
}

TEST(AppSnapshot, EverySnapshotRaisesTheRevisionAndReadsTheStoreRevision) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  // The meetings revision comes from the store at build time. Moving it from 41 to 42 between
  // builds shows that it is read afresh and not kept from the first snapshot.
  fixture.store.revision->store(41);

  AppState first = build_app_snapshot(fixture.sources()).value();
  fixture.store.revision->store(42);
  // One for a command's answer, one for the event: both count.
  std::string answer = app_snapshot_to_json(build_app_snapshot(fixture.sources()).value()).value();
  // The third build in this test, so it carries revision 3, although no other state was changed in
  // between.
  json::Value value = app_snapshot_to_value(build_app_snapshot(fixture.sources()).value()).value();

  EXPECT_EQ(first.revision, 1U);
  EXPECT_EQ(first.meetings_revision, 41U);
  EXPECT_THAT(answer, ::testing::StartsWith(R"({"revision":2,"meetingsRevision":42,)"));
  EXPECT_EQ(value["revision"], 3);
  // Both revisions are written back to the shared state, not only to the returned copy. The lock
  // is taken after the last build because building needs the same lock.
  auto guard = lock_app_state(fixture.app_state).value();
  EXPECT_EQ(guard->revision, 3U);
  EXPECT_EQ(guard->meetings_revision, 42U);
}

TEST(AppSnapshot, RevisionStopsAtTheLargestValue) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  // Starting one below the limit, the first build reaches the largest value and the second stays
  // there. Wrapping to 0 would make a newer snapshot look older than the ones before it. The
  // temporary guard is released at the end of this statement, before the first build locks the
  // state.
  lock_app_state(fixture.app_state).value()->revision = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(build_app_snapshot(fixture.sources())->revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(build_app_snapshot(fixture.sources())->revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(AppSnapshot, IsAnIndependentCopyWithTheUpdateViewBuiltFresh) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  {
    // The inner blocks end the guards before the build, which has to take both locks itself.
    auto guard = lock_app_state(fixture.app_state).value();
    guard->output_text = "first";
    // This status must not reach the snapshot: the update part is made from the updater, whose
    // phase is set to 7 percent below.
    guard->update.status = UpdateFailed{"never shown"};
  }
  {
    auto updater = lock_update_state(fixture.updater).value();
    updater->phase = UpdateDownloading{7};
    updater->installing = true;
  }
  AppState snapshot = build_app_snapshot(fixture.sources()).value();
  // Changed after the build, so the snapshot still reading first shows that it shares no text with
  // the live state.
  lock_app_state(fixture.app_state).value()->output_text = "changed";

  EXPECT_EQ(snapshot.output_text, "first");
  EXPECT_EQ(snapshot.update.status, UpdatePhase(UpdateDownloading{7}));
  EXPECT_TRUE(snapshot.update.installing);
  EXPECT_EQ(snapshot.update.current_version, "0.28.8");
  EXPECT_FALSE(snapshot.update.restart_blocked_reason);
}

TEST(AppSnapshot, NoticeIsDismissedOnlyForTheVersionOnOffer) {
  // Two absent versions would compare equal as optionals, yet nothing on offer must not count as
  // dismissed. Dismissing 0.29.0 hides that version only, so an offer of 0.30.0 shows its notice
  // again.
  struct Case {
    std::optional<std::string> offered;
    std::optional<std::string> dismissed;
    bool notice_dismissed;
  };
  for (const Case& c :
       {Case{std::nullopt, std::nullopt, false}, Case{std::nullopt, "0.29.0", false},
        Case{"0.29.0", std::nullopt, false}, Case{"0.29.0", "0.29.0", true}, Case{"0.30.0", "0.29.0", false}}) {
    TempDir folder;
    SnapshotFixture fixture(folder.path());
    {
      auto updater = lock_update_state(fixture.updater).value();
      updater->notice_version = c.offered;
      updater->dismissed_version = c.dismissed;
    }
    EXPECT_EQ(build_app_snapshot(fixture.sources())->update.notice_dismissed, c.notice_dismissed)
        << c.offered.value_or("-") << " " << c.dismissed.value_or("-");
  }
}

TEST(AppSnapshot, ShowsWhyARestartMustWait) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  {
    // The work counts as busy while this token lives. Leaving the block ends it, so the build
    // after the block finds no reason to wait. The token is not tied to the fixture, so one kept
    // longer would still block there.
    BusyToken dictation = begin_busy_work(BusyKind::Dictation).value();
    EXPECT_EQ(build_app_snapshot(fixture.sources())->update.restart_blocked_reason, "Wait for dictation to finish.");
  }
  EXPECT_FALSE(build_app_snapshot(fixture.sources())->update.restart_blocked_reason);
}

TEST(AppSnapshot, BrokenLocksGiveTheirMessages) {
  TempDir folder;
  {
    // This fixture has its own block, and the next part makes a new one, so the broken state lock
    // cannot hide the updater failure tested after it.
    SnapshotFixture fixture(folder.path());
    poison(fixture.app_state);
    EXPECT_EQ(build_app_snapshot(fixture.sources()).error().message, kInterruptedOperationMessage);
  }
  SnapshotFixture fixture(folder.path());
  poison(fixture.updater);
  EXPECT_EQ(build_app_snapshot(fixture.sources()).error().message, "Updates are unavailable. Try again later.");
  // The revision was raised before the updater lock failed.
  EXPECT_EQ(lock_app_state(fixture.app_state).value()->revision, 1U);
}

TEST(PublishAppState, SendsTheSnapshotToWindowsAndListenersThenSetsTheTooltip) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  RecordingEventSink recorder;
  std::vector<std::string> heard;
  shell::listen_event(recorder.sink(), "app-state", [&](std::string_view payload) { heard.emplace_back(payload); });

  publish_app_state(fixture.sources(), recorder.sink());
  // Changed directly, without any notice to the publisher; the next publish has to pick it up by
  // building a new snapshot.
  lock_app_state(fixture.app_state).value()->state = DictationState::Listening;
  publish_app_state(fixture.sources(), recorder.sink());

  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].event, "app-state");
  // No window is named, so the event is not aimed at a single one.
  EXPECT_FALSE(events[0].window);
  EXPECT_THAT(events[0].payload, ::testing::StartsWith(R"({"revision":1,)"));
  EXPECT_THAT(events[1].payload, ::testing::StartsWith(R"({"revision":2,)"));
  EXPECT_THAT(events[1].payload, ::testing::HasSubstr(R"("state":"listening")"));
  // Listeners get the same bytes as the windows, once for each publish and in the same order.
  EXPECT_EQ(heard, (std::vector<std::string>{events[0].payload, events[1].payload}));
  // One tooltip for each publish, with the label following the state that was just sent.
  EXPECT_EQ(recorder.tooltips(), (std::vector<TooltipChange>{{"murmlet", "Murmlet · Ctrl+Space · Idle"},
                                                             {"murmlet", "Murmlet · Ctrl+Space · Listening"}}));
}

TEST(PublishAppState, TooltipNamesTheStateOrTheMeetingRecording) {
  // A running meeting recording wins over every dictation state tried with it, even Error. Without
  // a recording, the label comes from the dictation state alone.
  struct Case {
    DictationState state;
    bool meeting_recording;
    std::string_view label;
  };
  for (const Case& c :
       {Case{DictationState::Idle, false, "Idle"}, Case{DictationState::Loading, false, "Preparing transcription"},
        Case{DictationState::Listening, false, "Listening"}, Case{DictationState::Finishing, false, "Finishing"},
        Case{DictationState::Cleaning, false, "Cleaning up text"},
        Case{DictationState::Error, false, "Needs attention"}, Case{DictationState::Idle, true, "Meeting recording"},
        Case{DictationState::Listening, true, "Meeting recording"},
        Case{DictationState::Error, true, "Meeting recording"}}) {
    AppState state = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
    state.state = c.state;
    state.meeting_recording = c.meeting_recording;
    EXPECT_EQ(tray_state_label(state), c.label);
    EXPECT_EQ(tray_tooltip_text(state), "Murmlet · Ctrl+Space · " + std::string(c.label));
  }
  AppState custom = initial_app_state(default_settings(), std::nullopt, PermissionState::Ready);
  // The tooltip takes the shortcut from the settings as written, so a changed hotkey shows without
  // any other update.
  custom.settings.hotkey = "Alt+Shift+D";
  EXPECT_EQ(tray_tooltip_text(custom), "Murmlet · Alt+Shift+D · Idle");
}

TEST(PublishAppState, WithoutATrayItemStillSendsTheEvent) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  // A sink without a tray item: the missing tooltip must not stop the event from being sent.
  RecordingEventSink headless(std::nullopt, {});
  publish_app_state(fixture.sources(), headless.sink());
  EXPECT_EQ(headless.events().size(), 1U);
  EXPECT_TRUE(headless.tooltips().empty());
}

TEST(PublishAppState, BrokenStateLockSendsNothingAndRaisesNothing) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  poison(fixture.app_state);
  RecordingEventSink recorder;
  publish_app_state(fixture.sources(), recorder.sink());
  // Setting a message needs the same lock as publishing. Neither call returns an error here, so
  // the empty lists are the only sign that nothing was sent.
  set_app_message_and_publish(fixture.sources(), recorder.sink(), "Queued setup model is unavailable.");
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(recorder.tooltips().empty());
}

TEST(PublishAppState, MessageReplacesTheEarlierOneAndIsPublished) {
  TempDir folder;
  // Starts with an older message, so the exact comparison below fails if the new one is appended
  // or ignored.
  SnapshotFixture fixture(folder.path(), initial_app_state(default_settings(), "Old notice.", PermissionState::Ready));
  RecordingEventSink recorder;
  set_app_message_and_publish(fixture.sources(), recorder.sink(),
                              "The meeting recorder stopped unexpectedly; partial WAV files are preserved.");
  EXPECT_EQ(lock_app_state(fixture.app_state).value()->error,
            "The meeting recorder stopped unexpectedly; partial WAV files are preserved.");
  auto events = recorder.events();
  // Setting the message publishes once; a caller that also published would send a second event.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_THAT(
      events[0].payload,
      ::testing::HasSubstr(R"("error":"The meeting recorder stopped unexpectedly; partial WAV files are preserved.")"));
}

TEST(PublishAppState, ConcurrentPublishersEachSendACompleteSnapshotWithItsOwnRevision) {
  TempDir folder;
  SnapshotFixture fixture(folder.path());
  RecordingEventSink recorder;
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i) {
    // Four threads with 25 publishes each make 100 events. They share one state and one sink, so
    // two builds that read the revision before either raised it would produce a duplicate.
    publishers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) publish_app_state(fixture.sources(), recorder.sink());
    });
  }
  // All threads must finish before the events are read, and a thread object destroyed without
  // being joined would end the program.
  for (auto& publisher : publishers) publisher.join();

  std::set<std::uint64_t> revisions;
  for (const RecordedEvent& event : recorder.events()) {
    // Parsing fails on a payload that is cut short or mixed with another, which checks that each
    // event is complete.
    json::Value value = json::Value::parse(event.payload);
    revisions.insert(value["revision"].get<std::uint64_t>());
  }
  // Events may arrive in any order, so only the set of numbers is checked. 100 different revisions
  // with 100 as the largest, counted from 1, leave no gap and no duplicate.
  EXPECT_EQ(revisions.size(), 100U);
  EXPECT_EQ(*revisions.rbegin(), 100U);
}

}  // namespace
}  // namespace murmlet
