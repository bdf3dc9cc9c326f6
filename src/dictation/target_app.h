#pragma once
// The kind of application a dictation's text goes to (mail, tasks, chat, notes), read from the
// target's identifier, which the cleanup engine takes into account. The identifier is the
// target's executable name on this platform (platform::running_application_for_pid).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/once_cell.h"
#include "base/result.h"

namespace murmlet {

enum class TargetAppKind : std::uint8_t { Email = 0, Tasks = 1, Chat = 2, Notes = 3, Unknown = 255 };

// The kind an identifier names: an entry of the table equal to its ASCII-lower-cased form, else
// Unknown.
TargetAppKind target_app_kind(std::string_view identifier);

// The two write-once cells the identity thread fills for a dictation session. A cell never
// written means unknown.
struct TargetAppCells {
  OnceCell<std::string> identity;
  OnceCell<TargetAppKind> kind;
};

// Reads the identifier of `pid` and writes it (case kept) and its kind into cells still empty.
// A pid below 1, a process that is gone, a missing or empty name or one that is not UTF-8 gives
// Unknown and no identity.
void identify_target_app(TargetAppCells& cells, pid_t pid);

inline constexpr std::string_view kTargetAppIdentityThreadName = "dictation-app-identity";

// Runs identify_target_app on the thread "dictation-app-identity"; the caller joins it.
Result<std::thread> spawn_target_app_identity(std::shared_ptr<TargetAppCells> cells, pid_t pid);

}  // namespace murmlet
