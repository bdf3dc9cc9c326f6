/*
 * Answers questions about the permissions from one fixed table: lookup, status, event and reset.
 * Each row carries plain function pointers, so a status asks the platform at the moment it is
 * built and no grant is remembered here. The status joins that answer with the window list and the
 * shared helper state, which sits behind a lock that can be poisoned. A reset checks its two
 * arguments, starts the tool, reads both of its pipes to their end and only then waits for the
 * exit code.
 */
#include "setup/permission_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <utility>

#include "audio/system_audio.h"
#include "base/text_utf8.h"
#include "platform/accessibility_trust.h"
#include "platform/child_process.h"
#include "platform/microphone_authorization.h"
#include "platform/privacy_reset_tool.h"
#include "shell/events.h"
#include "shell/windows.h"

namespace murmlet {

namespace {

// Asking for Accessibility never shows a prompt here: the answer is the trust itself.
bool accessibility_granted() { return accessibility_trusted(); }

// A machine that cannot tap its output has nothing to withhold, so "unsupported" counts as
// granted, as "ready" does.
bool system_audio_granted() {
  PermissionState state = system_audio_permission_status();
  return state == PermissionState::Ready || state == PermissionState::Unsupported;
}

// True unless the state read before asking was a refusal: a prompt that is still open may yet
// grant it.
bool request_system_audio() { return request_system_audio_permission() != PermissionState::Denied; }

// Only a settled yes counts here, whereas request_microphone lets an undetermined answer pass as
// well.
bool microphone_granted() {
  return platform::microphone_authorization() == platform::MicrophoneAuthorization::Authorized;
}

// There is no capture-authorisation framework to ask here; an answer that is not determined
// would be asked for, and counts as allowed as an authorised one does.
bool request_microphone() {
  platform::MicrophoneAuthorization answer = platform::microphone_authorization();
  return answer == platform::MicrophoneAuthorization::NotDetermined ||
         answer == platform::MicrophoneAuthorization::Authorized;
}

// In the first two bodies the space between "click" and "+" is a no-break space, so that the
// "+" never starts a line of its own.
constexpr std::array<PermissionKind, 3> kPermissionKinds{{
    {
        .kind = "accessibility",
        .title = "Allow Murmlet to paste",
        .body = "Switch Murmlet on in the list. If it isn't listed, click\xC2\xA0+ under the list and choose Murmlet "
                "in Applications, or drag this icon into the list.",
        .stale_hint = "Already on but not working?",
        .settings_url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
        .reset_service = "Accessibility",
        .draggable = true,
        .granted = accessibility_granted,
        .request = accessibility_granted,
        .request_after_reset = accessibility_granted,
    },
    {
        .kind = "system_audio",
        .title = "Allow Murmlet to record system audio",
        .body = "Switch Murmlet on under System Audio Recording Only. If it isn't listed, click\xC2\xA0+ under that "
                "list and choose Murmlet in Applications, or drag this icon in.",
        .stale_hint = "Already on but not recording?",
        .settings_url = "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture",
        .reset_service = "AudioCapture",
        .draggable = true,
        .granted = system_audio_granted,
        .request = request_system_audio,
        .request_after_reset = request_system_audio,
    },
    {
        .kind = "microphone",
        .title = "Allow Murmlet to use the microphone",
        .body = "Switch Murmlet on in the Microphone list.",
        .stale_hint = "Already on but not hearing you?",
        .settings_url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
        .reset_service = "Microphone",
        .draggable = false,
        .granted = microphone_granted,
        .request = request_microphone,
        .request_after_reset = request_microphone,
    },
}};

// These plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8
// character fall outside all three whether char is signed or not.
bool is_reset_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A "-" is refused only at the front: "my-app" and "app-" pass, "-app" does not. The test for
// emptiness has to come first, because front() of an empty view is undefined.
bool is_app_identifier_piece(std::string_view piece) {
  return !piece.empty() && piece.front() != '-' &&
         std::ranges::all_of(piece, [](char c) { return is_reset_name_char(c) || c == '-'; });
}

// White space alone gives an empty view, which the reset takes as the tool having said nothing.
// The result points into the caller's text and must not outlive it.
std::string_view trim_tool_message(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: for " no\n" the first is 1 and the last is 2, so
  // two characters are kept.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// What the tool says is kept up to this size; the rest is read and dropped, so that a talkative
// tool never blocks on a full pipe.
constexpr std::size_t kToolOutputCapBytes = 65536;
// Handed to each wait on the one watched pipe. After a wait that does not fail, whatever it
// answered, both pipes are drained, so the unwatched one gets its turn too.
constexpr std::chrono::milliseconds kToolReadInterval{50};

// Reads both pipes until the tool has closed them.
platform::SystemResult<std::string> read_reset_tool_errors(platform::ChildProcess& child) {
  std::string output;
  std::string errors;
  // A descriptor below zero is no open pipe, so it counts as ended from the start and the loop
  // never waits on it.
  bool output_ended = child.standard_output.fd < 0;
  bool errors_ended = child.standard_error.fd < 0;
  // Takes what one pipe has to give and keeps it up to the cap: with 65,000 bytes kept and 1,000
  // fresh ones, 536 are appended and the rest is dropped. A failed read leaves both the kept text
  // and the ended mark as they were.
  auto drain = [](const platform::UniqueFd& pipe, std::string& kept, bool& ended) -> platform::SystemResult<void> {
    if (ended) return {};
    std::string fresh;
    auto closed = platform::read_available(pipe, fresh, kToolOutputCapBytes);
    if (!closed) return std::unexpected(closed.error());
    if (kept.size() < kToolOutputCapBytes) kept.append(fresh, 0, kToolOutputCapBytes - kept.size());
    ended = *closed;
    return {};
  };
  while (!output_ended || !errors_ended) {
    // Standard error is waited on until it ends, then standard output. The loop's condition
    // guarantees that the chosen pipe is still open.
    const platform::UniqueFd& watched = errors_ended ? child.standard_output : child.standard_error;
    auto readable = platform::wait_until_readable(watched, kToolReadInterval);
    if (!readable) return std::unexpected(readable.error());
    if (auto drained = drain(child.standard_error, errors, errors_ended); !drained) {
      return std::unexpected(drained.error());
    }
    if (auto drained = drain(child.standard_output, output, output_ended); !drained) {
      return std::unexpected(drained.error());
    }
  }
  // Standard output is collected only to empty its pipe; its text goes no further than this
  // function.
  return errors;
}

}  // namespace

Result<PermissionKind> find_permission_kind(std::string_view kind) {
  for (const PermissionKind& row : kPermissionKinds) {
    // The row is copied out, but its views point at string literals and its operations are free
    // functions, so the copy stays usable for the life of the process.
    if (row.kind == kind) return row;
  }
  return fail(fmt::format("Unknown permission: {}.", kind));
}

// The static is built on the first call, exactly once even when threads race for it, so it does
// not depend on the order in which other files initialise their globals.
PoisonableMutex<std::optional<std::string>>& permission_helper_state() {
  static PoisonableMutex<std::optional<std::string>> state;
  return state;
}

std::atomic<std::uint64_t>& permission_helper_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

bool helper_state_names(std::string_view kind) {
  auto state = lock(permission_helper_state());
  // The first star reaches what the lock guards, the second the optional inside. An empty optional
  // equals no kind, so a closed helper needs no test of its own.
  return state && **state == kind;
}

PermissionStatus build_permission_status(const shell::App& app, const PermissionKind& kind) {
  // The kind in the shared state counts only while the window itself exists. The lock is therefore
  // taken only when the window was found, and it is not held while the platform is asked for the
  // grant.
  const bool helper_open = shell::find_window(app, kPermissionHelperLabel).has_value();
  return PermissionStatus{
      .kind = std::string(kind.kind),
      .required = true,
      .granted = kind.granted(),
      .assistant_open = helper_open && helper_state_names(kind.kind),
      .title = std::string(kind.title),
      .body = std::string(kind.body),
      .stale_hint = std::string(kind.stale_hint),
      .can_reset = kind.reset_service.has_value(),
      .draggable = kind.draggable,
  };
}

PermissionStatus publish_permission_status(const shell::App& app, const PermissionKind& kind) {
  // The status is built once, then both sent and returned, so the caller's answer matches what the
  // windows were told even if the grant changes in between.
  PermissionStatus status = build_permission_status(app, kind);
  // Every text of the status is one of the table's own, so it always writes.
  if (std::optional<std::string> text = json::write_compact(write_permission_status_json(status))) {
    (void)shell::emit_event(shell::event_sink(app), kPermissionStatusEvent, *text);
  }
  return status;
}

// The keys are answered in the order they are assigned here, so moving a line changes the text
// that both doors give.
json::Record write_permission_status_json(const PermissionStatus& status) {
  json::Record record = json::Record::object();
  record["kind"] = status.kind;
  record["required"] = status.required;
  record["granted"] = status.granted;
  record["assistantOpen"] = status.assistant_open;
  record["title"] = status.title;
  record["body"] = status.body;
  record["staleHint"] = status.stale_hint;
  record["canReset"] = status.can_reset;
  record["draggable"] = status.draggable;
  return record;
}

Result<PermissionStatus> permission_status(const shell::App& app, std::string_view kind) {
  // An unknown kind returns here, before the window list or the platform is asked.
  PermissionKind row = MURMLET_TRY(find_permission_kind(kind));
  return build_permission_status(app, row);
}

Result<void> validate_reset_service(std::string_view service) {
  // all_of is true for an empty range, so emptiness needs its own test.
  if (service.empty() || !std::ranges::all_of(service, is_reset_name_char)) {
    return fail(fmt::format("Unknown permission service: {}.", service));
  }
  return ok();
}

Result<void> validate_application_identifier(std::string_view identifier) {
  bool valid = identifier.size() <= 255 && identifier.find('.') != std::string_view::npos;
  // Checks one piece between dots per round. For "a.b" the first piece is "a", start moves to 2,
  // and with no further dot npos as the length takes the rest. For "a." start becomes 2, the size
  // itself, where substr still works and yields an empty piece, which is refused.
  for (std::size_t start = 0; valid;) {
    const std::size_t dot = identifier.find('.', start);
    valid = is_app_identifier_piece(identifier.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A refused identifier may hold any bytes, so it is made valid UTF-8 before it enters the
  // message.
  if (!valid) return fail(fmt::format("Murmlet's application identifier is not valid: {}.", lossy_utf8(identifier)));
  return ok();
}

Result<void> reset_permission_entry(const PermissionKind& kind, std::string_view identifier) {
  if (!kind.reset_service) return fail("This permission cannot be reset.");
  // Once both checks have passed, neither argument is empty or starts with "-", so the tool cannot
  // take one for an option.
  MURMLET_TRY_VOID(validate_reset_service(*kind.reset_service));
  MURMLET_TRY_VOID(validate_application_identifier(identifier));

  // Both output streams are piped so that a failure can quote the tool, and the null input keeps
  // it from waiting for something typed.
  auto started = platform::spawn_child({
      .program = platform::privacy_reset_tool().string(),
      .arguments = {"reset", std::string(*kind.reset_service), std::string(identifier)},
      .standard_output = platform::ChildStream::Pipe,
      .standard_error = platform::ChildStream::Pipe,
      .descriptors = platform::ChildDescriptors::StandardOnly,
      .standard_input = platform::ChildInput::Null,
  });
  if (!started) return fail("Cannot run tccutil: " + platform::error_text(started.error()));
  platform::ChildProcess child = std::move(*started);

  // The pipes are emptied before the exit is awaited. In the other order, a tool with more to say
  // than a pipe holds would block on writing while this thread blocks on its exit.
  auto errors = read_reset_tool_errors(child);
  if (!errors) {
    // The child may still be running here. Returning without this would leave it unreaped, with
    // nobody reading its output.
    platform::kill_and_reap_child(child);
    return fail("Cannot run tccutil: " + platform::error_text(errors.error()));
  }
  auto exit = platform::wait_for_child(child);
  if (!exit) return fail("Cannot run tccutil: " + platform::error_text(exit.error()));
  // The exit code alone decides success; anything printed on standard error is then ignored.
  if (exit->exit_code == 0) return ok();

  // The trimmed reason is a view into this string, so the converted text needs a name that lives
  // until the message is built.
  const std::string said = lossy_utf8(*errors);
  const std::string_view reason = trim_tool_message(said);
  if (reason.empty()) return fail("The system could not reset the permission.");
  return fail(fmt::format("The system could not reset the permission: {}", reason));
}

}  // namespace murmlet
