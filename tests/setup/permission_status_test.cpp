/*
 * Checks how the three permissions are read, requested, published and reset. The status tests set
 * the platform's answers through process-wide overrides and read the result through
 * permission_status, as fields and as exact JSON. Whether the assistant counts as open depends on
 * two things together, the helper window and the process-wide helper state. The reset tests swap
 * the system tool for a shell script that logs its arguments, which shows what was run or that
 * nothing ran. Overrides outlive a test unless put back, so small guard objects set and restore
 * them.
 */
#include "setup/permission_status.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/system_audio.h"
#include "base/process_slot.h"
#include "json/json.h"
#include "platform/accessibility_trust.h"
#include "platform/microphone_authorization.h"
#include "platform/privacy_reset_tool.h"
#include "shell/events.h"
#include "shell/windows.h"
#include "support/child_test.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using platform::MicrophoneAuthorization;
using testing::TempDir;

// Puts the platform's answers back to what this system reports when a test ends.
struct GrantedEverywhere {
  // Starts a test from a known state, whatever an earlier one set.
  GrantedEverywhere() { reset(); }
  ~GrantedEverywhere() {
    reset();
    // An empty value drops the override that reset() has just forced to true, so the answer comes
    // from the machine again.
    set_process_tap_available(std::nullopt);
  }
  // Static, so that a table loop can call it between cases without a second object.
  static void reset() {
    set_accessibility_trusted(true);
    set_system_audio_consent(PermissionState::Ready);
    set_process_tap_available(true);
    platform::set_microphone_authorization(MicrophoneAuthorization::Authorized);
  }
};

std::string status_text(const PermissionStatus& status) {
  // The compact form makes two statuses comparable as plain strings, key order included.
  return json::write_compact(write_permission_status_json(status)).value();
}

// Returns a copy, which lets a reset test change the service of its own kind and leave the shared
// one alone. The name must be a known one, since the lookup is unwrapped without a check.
PermissionKind kind_named(std::string_view name) { return find_permission_kind(name).value(); }

TEST(PermissionStatus, EachKindWritesItsFixedTextsInTheDeclaredKeyOrder) {
  // Makes granted true in the expected texts; assistantOpen is false there because no helper
  // window is open.
  GrantedEverywhere platform;
  testing::RunningShell shell;
  struct Case {
    std::string kind;
    // Raw strings have no escapes, so the two bytes of the no-break space stand in ordinary
    // literals between the raw pieces, and the compiler joins them into one text.
    std::string json;
  };
  // The bodies of the first two carry a no-break space (C2 A0) between "click" and "+".
  const std::vector<Case> cases = {
      {"accessibility",
       R"({"kind":"accessibility","required":true,"granted":true,"assistantOpen":false,)"
       R"("title":"Allow Murmlet to paste","body":"Switch Murmlet on in the list. If it isn't listed, click)"
       "\xC2\xA0"
       R"(+ under the list and choose Murmlet in Applications, or drag this icon into the list.",)"
       R"("staleHint":"Already on but not working?","canReset":true,"draggable":true})"},
      {"system_audio",
       R"({"kind":"system_audio","required":true,"granted":true,"assistantOpen":false,)"
       R"("title":"Allow Murmlet to record system audio","body":"Switch Murmlet on under System Audio Recording )"
       R"(Only. If it isn't listed, click)"
       "\xC2\xA0"
       R"(+ under that list and choose Murmlet in Applications, or drag this icon in.",)"
       R"("staleHint":"Already on but not recording?","canReset":true,"draggable":true})"},
      {"microphone",
       R"({"kind":"microphone","required":true,"granted":true,"assistantOpen":false,)"
       R"("title":"Allow Murmlet to use the microphone","body":"Switch Murmlet on in the Microphone list.",)"
       R"("staleHint":"Already on but not hearing you?","canReset":true,"draggable":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Result<PermissionStatus> status = permission_status(shell.app(), c.kind);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status_text(*status), c.json);
  }
}

TEST(PermissionStatus, LooksKindsUpExactly) {
  testing::RunningShell shell;
  // Each name misses a real kind by letter case, a trailing space or a hyphen in place of the
  // underscore, or is empty. The empty one gives a message with nothing between the colon's space
  // and the full stop.
  for (std::string kind : {"Microphone", "", "microphone ", "system-audio", "ACCESSIBILITY"}) {
    SCOPED_TRACE(kind);
    Result<PermissionStatus> status = permission_status(shell.app(), kind);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Unknown permission: " + kind + ".");
  }
}

TEST(PermissionStatus, GrantedFollowsEachKindsPlatformAnswer) {
  GrantedEverywhere platform;
  testing::RunningShell shell;
  struct Case {
    std::string name;
    std::string kind;
    // Runs after a reset to granted, so it only needs to set what differs.
    std::function<void()> set_up;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"trusted for input", "accessibility", [] { set_accessibility_trusted(true); }, true},
      {"not trusted for input", "accessibility", [] { set_accessibility_trusted(false); }, false},
      {"system audio ready", "system_audio", [] { set_system_audio_consent(PermissionState::Ready); }, true},
      {"no tap on this machine reads granted", "system_audio",
       [] {
         // Consent is denied here, so the granted answer can come only from the missing tap.
         set_system_audio_consent(PermissionState::Denied);
         set_process_tap_available(false);
       },
       true},
      {"system audio denied", "system_audio", [] { set_system_audio_consent(PermissionState::Denied); }, false},
      {"system audio not determined", "system_audio", [] { set_system_audio_consent(PermissionState::NotDetermined); },
       false},
      {"microphone authorised", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::Authorized); }, true},
      {"microphone not determined", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::NotDetermined); }, false},
      {"microphone denied", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::Denied); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the case that switches the tap off would leak into the ones after it, and
    // denied system audio would then read as granted.
    GrantedEverywhere::reset();
    c.set_up();
    EXPECT_EQ(permission_status(shell.app(), c.kind).value().granted, c.granted);
  }
}

TEST(PermissionStatus, RequestsAnswerWhetherThePermissionIsOrMayBeGranted) {
  GrantedEverywhere platform;
  struct Case {
    std::string name;
    std::string kind;
    std::function<void()> set_up;
    bool answer;
  };
  // A request answers true when the permission is there or a prompt may still bring it. Not
  // determined therefore gives true for system audio and the microphone, although the status test
  // above reads the same state as not granted. Untrusted accessibility gives false.
  const std::vector<Case> cases = {
      {"accessibility trusted", "accessibility", [] { set_accessibility_trusted(true); }, true},
      {"accessibility not trusted: no prompt to wait for", "accessibility", [] { set_accessibility_trusted(false); },
       false},
      {"system audio not determined: the prompt may grant it", "system_audio",
       [] { set_system_audio_consent(PermissionState::NotDetermined); }, true},
      {"system audio denied", "system_audio", [] { set_system_audio_consent(PermissionState::Denied); }, false},
      {"microphone not determined", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::NotDetermined); }, true},
      {"microphone restricted", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::Restricted); }, false},
      {"microphone denied", "microphone",
       [] { platform::set_microphone_authorization(MicrophoneAuthorization::Denied); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantedEverywhere::reset();
    c.set_up();
    PermissionKind kind = kind_named(c.kind);
    // Stops the test before a kind without a request function is called through null.
    ASSERT_NE(kind.request, nullptr);
    EXPECT_EQ(kind.request(), c.answer);
    // The set-up is not repeated between the two calls, so the first request must leave the second
    // one's answer as it was.
    EXPECT_EQ(kind.request_after_reset(), c.answer);
  }
}

// The helper state is process-wide; each test leaves it closed.
struct HelperShows {
  explicit HelperShows(std::optional<std::string> kind) { set(std::move(kind)); }
  ~HelperShows() { set(std::nullopt); }
  // lock() wraps its guard, so the first star opens the wrapper and the second reaches the stored
  // kind. The guard is a temporary, so the lock is released at the end of the statement.
  static void set(std::optional<std::string> kind) { **lock(permission_helper_state()) = std::move(kind); }
};

shell::Window open_helper_window(const shell::App& app) {
  // The kind in the page's URL does not decide the status: the test below clears the helper state
  // and sees the assistant closed while this window still exists.
  return shell::create_window(app, shell::WindowOptions{.label = std::string(kPermissionHelperLabel),
                                                        .url = "index.html?view=permission&kind=microphone",
                                                        .visible = false})
      .value();
}

TEST(PermissionStatus, AssistantIsOpenOnlyForTheKindTheHelperWindowShows) {
  GrantedEverywhere platform;
  testing::RunningShell shell;
  // Set before a window exists, to show that the state alone does not count as open.
  HelperShows shows("microphone");
  EXPECT_FALSE(permission_status(shell.app(), "microphone").value().assistant_open) << "no window yet";

  shell::Window helper = open_helper_window(shell.app());
  EXPECT_TRUE(permission_status(shell.app(), "microphone").value().assistant_open);
  EXPECT_FALSE(permission_status(shell.app(), "accessibility").value().assistant_open);

  // The reverse of the first step: the window remains, but the state names no kind.
  HelperShows::set(std::nullopt);
  EXPECT_FALSE(permission_status(shell.app(), "microphone").value().assistant_open) << "helper state cleared";
  ASSERT_TRUE(shell::destroy_window(helper));
}

// A poisoned lock stays poisoned for the rest of the process, so this runs in a child of its own.
MURMLET_CHILD_TEST(PermissionStatus, PoisonedHelperStateReadsClosed) {
  testing::RunningShell shell;
  // Calls set() directly instead of keeping a HelperShows, whose destructor would lock the state
  // again after it is poisoned.
  HelperShows::set("microphone");
  open_helper_window(shell.app());
  // Shown open first, so that the closed answer at the end can be put down to the poisoning.
  ASSERT_TRUE(permission_status(shell.app(), "microphone").value().assistant_open);
  try {
    // The guard needs a name so that it lives until the throw. It is then destroyed while the
    // exception unwinds the block, and that is what poisons the lock.
    auto state = lock(permission_helper_state());
    throw std::runtime_error("a holder fails half way");
  } catch (const std::runtime_error&) {}
  ASSERT_TRUE(is_poisoned(permission_helper_state()));
  // The window and the stored kind are still there; a state that cannot be read counts as closed
  // and does not fail the call.
  EXPECT_FALSE(permission_status(shell.app(), "microphone").value().assistant_open);
}

TEST(PermissionStatus, PublishingSendsOneEventWithTheStatus) {
  GrantedEverywhere platform;
  testing::RunningShell shell;
  // Guards the list below, as the listener may be called on another thread than the one that reads
  // it.
  std::mutex mutex;
  std::vector<std::string> payloads;
  shell::EventSink sink = shell::event_sink(shell.app());
  shell::ListenerId listener = shell::listen_event(sink, std::string(kPermissionStatusEvent), [&](std::string_view p) {
    std::scoped_lock hold(mutex);
    payloads.emplace_back(p);
  });
  // Untrusted differs from what the guard object set, so the event has to carry the current
  // answer.
  set_accessibility_trusted(false);
  PermissionStatus published = publish_permission_status(shell.app(), kind_named("accessibility"));
  // The listener refers to locals of this test, so it must be removed before they go. Removing it
  // before the count also keeps later events out.
  shell::unlisten_event(sink, listener);

  EXPECT_FALSE(published.granted);
  std::scoped_lock hold(mutex);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads.front(), status_text(published));
}

TEST(PermissionReset, ChecksTheServiceName) {
  struct Case {
    std::string service;
    bool valid;
  };
  // The accepted names are made of ASCII letters alone. A space, a hyphen, an accented letter or
  // an empty name is refused, and the message repeats the name as given.
  for (const Case& c : std::vector<Case>{{"Accessibility", true},
                                         {"AudioCapture", true},
                                         {"Audio Capture", false},
                                         {"", false},
                                         {"Mic-rophone", false},
                                         {"Kamera\xC3\xA9", false}}) {
    SCOPED_TRACE(c.service);
    Result<void> checked = validate_reset_service(c.service);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(checked.error().message, "Unknown permission service: " + c.service + ".");
    }
  }
}

TEST(PermissionReset, ChecksTheApplicationIdentifier) {
  struct Case {
    std::string identifier;
    bool valid;
  };
  // The row that adds one more letter has 256 bytes and is refused, so 255 is the longest
  // accepted.
  const std::string longest = std::string(251, 'a') + ".com";  // 255 bytes
  // At least two parts joined by dots are needed, none of them empty or starting with a hyphen.
  // Underscores and spaces are refused, while digits and a hyphen inside a part pass.
  const std::vector<Case> cases = {
      {"com.murmlet.app", true},
      {"studio.hollowmere.lanternwick.next", true},
      {"a-b.c9", true},
      {longest, true},
      {"a..b", false},
      {"-a.b", false},
      {"a.-b", false},
      {"ab", false},
      {longest + "m", false},
      {"a_b.c", false},
      {".a.b", false},
      {"a.b.", false},
      {"", false},
      {"a.b c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    Result<void> checked = validate_application_identifier(c.identifier);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(checked.error().message, "Murmlet's application identifier is not valid: " + c.identifier + ".");
    }
  }
}

// A stand-in for the reset tool that writes its arguments, one a line, to a log, then does what
// the case says.
struct FakeResetTool {
  // The order of the members matters: both paths are built from the folder, and the slot takes the
  // tool's path. They are destroyed in reverse, so the slot lets go of the path before the folder
  // object ends.
  TempDir folder;
  std::filesystem::path tool = folder / "tccutil";
  std::filesystem::path log = folder / "arguments.log";
  ScopedSlotValue<std::filesystem::path> installed{platform::privacy_reset_tool_slot(), tool};

  explicit FakeResetTool(const std::string& then) {
    // The script logs first and then runs the case's line, so the arguments are on record even if
    // it kills itself. Quoting "$@" keeps an argument with spaces on one line. The log path stands
    // in single quotes, so it must contain none.
    testing::write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n" + then + "\n");
    // The script is started as a program, so its file needs the execute permission.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  std::optional<std::string> arguments() const {
    // The redirection creates the log as soon as the script runs, so no file means the tool was
    // not started.
    if (!std::filesystem::exists(log)) return std::nullopt;
    return testing::read_file(log);
  }
};

TEST(PermissionReset, RunsTheToolAndReportsHowItEnded) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> error;  // none: the reset succeeds
  };
  // The tool's standard error becomes the detail after the colon, with white space at its ends
  // removed; if nothing is left, the sentence ends without a detail. The octal byte 377 is not
  // valid UTF-8 and turns into the replacement character, the bytes EF BF BD. Standard output is
  // left out, so "progress" does not appear. In the last row the shell kills itself, which counts
  // as a silent failure.
  const std::vector<Case> cases = {
      {"success", "exit 0", std::nullopt},
      {"a failure it explains", "printf 'some error\\n' >&2; exit 1",
       "The system could not reset the permission: some error"},
      {"a silent failure", "exit 1", "The system could not reset the permission."},
      {"white space only", "printf '  \\n\\t\\n' >&2; exit 3", "The system could not reset the permission."},
      {"stderr that is not UTF-8", "printf 'bad \\377 byte\\n' >&2; exit 1",
       "The system could not reset the permission: bad \xEF\xBF\xBD byte"},
      {"output too, then a failure", "echo progress; echo 'denied' >&2; exit 2",
       "The system could not reset the permission: denied"},
      {"killed by a signal", "kill -9 $$", "The system could not reset the permission."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder and log, so arguments from an earlier run cannot satisfy the
    // check.
    FakeResetTool fake(c.script);
    Result<void> reset = reset_permission_entry(kind_named("system_audio"), "com.murmlet.app");
    // The tool gets the kind's service name, AudioCapture, and not the kind's own name,
    // system_audio.
    EXPECT_EQ(fake.arguments(), "reset\nAudioCapture\ncom.murmlet.app\n");
    if (c.error) {
      ASSERT_FALSE(reset);
      EXPECT_EQ(reset.error().message, *c.error);
    } else {
      EXPECT_TRUE(reset) << reset.error().message;
    }
  }
}

TEST(PermissionReset, RefusesBeforeTheToolRuns) {
  // This script would succeed, so an error must come from the checks made before it.
  FakeResetTool fake("exit 0");
  PermissionKind no_service = kind_named("microphone");
  // Empties the optional service, which stands for a kind that has no entry to reset. The second
  // kind below keeps a service, but one with a space that the name check refuses.
  no_service.reset_service.reset();
  PermissionKind bad_service = kind_named("microphone");
  bad_service.reset_service = "Micro phone";
  struct Case {
    PermissionKind kind;
    std::string identifier;
    std::string error;
  };
  // Each row breaks one thing only: no service, a malformed service name, or an identifier with an
  // empty part between its dots.
  for (const Case& c : std::vector<Case>{
           {no_service, "com.murmlet.app", "This permission cannot be reset."},
           {bad_service, "com.murmlet.app", "Unknown permission service: Micro phone."},
           {kind_named("microphone"), "a..b", "Murmlet's application identifier is not valid: a..b."},
       }) {
    SCOPED_TRACE(c.error);
    Result<void> reset = reset_permission_entry(c.kind, c.identifier);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, c.error);
  }
  // The three rows share one log, so its absence at the end covers each of them.
  EXPECT_EQ(fake.arguments(), std::nullopt) << "the tool ran";
}

TEST(PermissionReset, AMissingToolCannotBeRun) {
  TempDir folder;
  // The folder exists but the file does not, so starting the tool fails. The message still says
  // tccutil and not the name found in the slot.
  ScopedSlotValue installed(platform::privacy_reset_tool_slot(), folder / "no-such-tool");
  Result<void> reset = reset_permission_entry(kind_named("accessibility"), "com.murmlet.app");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "Cannot run tccutil: No such file or directory");
}

}  // namespace
}  // namespace murmlet
