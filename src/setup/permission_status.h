#pragma once
// The three privacy permissions Murmlet asks for (Accessibility, to paste; system audio, to
// record what other applications play; the microphone): the fixed description of each, the
// status record that the front end and the command-line tool show, its event
// `permission-status`, and the reset of a permission's privacy entry so that the user can grant
// it afresh.
//
// Also here, because the status reads them: which kind the permission helper window shows now,
// under a lock that can be poisoned, and the helper's generation counter, which every open and
// close moves on so that only the newest placement task acts (features/setup/permission_helper.h).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "json/json.h"
#include "shell/app.h"

namespace murmlet {

inline constexpr std::string_view kPermissionHelperLabel = "permission-helper";
inline constexpr std::string_view kPermissionStatusEvent = "permission-status";

// One permission. The operations ask the platform now, on the calling thread.
struct PermissionKind {
  std::string_view kind;
  std::string_view title;
  std::string_view body;
  std::string_view stale_hint;
  std::string_view settings_url;
  std::optional<std::string_view> reset_service;  // none: the permission cannot be reset
  bool draggable = false;
  bool (*granted)() = nullptr;
  // Asks for the permission where the system can; whether it is granted or may be by the
  // system's own prompt. Null where there is nothing to ask.
  bool (*request)() = nullptr;
  // What asks again once the privacy entry has been reset.
  bool (*request_after_reset)() = nullptr;
};

// Exact and case-sensitive: "accessibility", "system_audio" or "microphone"; otherwise
// "Unknown permission: {kind}.".
Result<PermissionKind> find_permission_kind(std::string_view kind);

struct PermissionStatus {
  std::string kind;
  bool required = true;
  bool granted = false;
  bool assistant_open = false;
  std::string title;
  std::string body;
  std::string stale_hint;
  bool can_reset = false;
  bool draggable = false;
  bool operator==(const PermissionStatus&) const = default;
};

// The kind the helper window shows; none while it is closed.
PoisonableMutex<std::optional<std::string>>& permission_helper_state();
// Moved on by every open and every close of the helper.
std::atomic<std::uint64_t>& permission_helper_generation();
// Whether the helper state names `kind`; false when its lock is poisoned.
bool helper_state_names(std::string_view kind);

// Runs the granted test now; `assistant_open` when the helper window exists and shows this kind.
PermissionStatus build_permission_status(const shell::App& app, const PermissionKind& kind);
// Builds the status and sends it as `permission-status` to every window; a failed send is
// ignored.
PermissionStatus publish_permission_status(const shell::App& app, const PermissionKind& kind);

// The status as both doors answer it, the keys in this order: kind, required, granted,
// assistantOpen, title, body, staleHint, canReset, draggable.
json::Record write_permission_status_json(const PermissionStatus& status);

// The command `permission_status`: the lookup and the status, without an event.
Result<PermissionStatus> permission_status(const shell::App& app, std::string_view kind);

// One or more ASCII letters or digits; otherwise "Unknown permission service: {service}.".
Result<void> validate_reset_service(std::string_view service);
// At most 255 bytes and at least one "."; every piece between dots non-empty, not starting with
// "-", of ASCII letters, digits and "-"; otherwise "Murmlet's application identifier is not
// valid: {identifier}.".
Result<void> validate_application_identifier(std::string_view identifier);

// Blocking: checks the kind's reset service and `identifier`, then runs the privacy reset tool
// (platform/privacy_reset_tool.h) as `<tool> reset <service> <identifier>` and waits for it.
// Fails with "This permission cannot be reset.", the two checks' texts, "Cannot run tccutil:
// {system error}", or "The system could not reset the permission: {its standard error}" (the
// sentence ends at "permission." when the tool said nothing).
Result<void> reset_permission_entry(const PermissionKind& kind, std::string_view identifier);

}  // namespace murmlet
