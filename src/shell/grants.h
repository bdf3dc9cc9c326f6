#pragma once
// Which window's pages may call which operation of the desktop shell.
//
// Pages call two kinds of things through the call bridge: the application's commands and the
// shell's own operations ("window|close", "event|listen", …). The shell operations are admitted
// by grants: each permission set names windows by label and the permissions they hold; a
// permission stands for shell operations, a default set for several permissions. Resolving the
// sets once, when the configuration is built, gives for every granted operation the list of
// entries that admit it. The division of this application:
//   - every one of its four windows may use the default abilities (application information,
//     events, window queries);
//   - only `main` may also close, minimise, maximise and drag its own window and open the file
//     dialogs;
//   - no page may create, move, show or hide windows, use global shortcuts, end or restart the
//     process, drive the updater or open message dialogs: the core does all of that itself.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet::shell {

// One rule that admits calls to one operation. Its origin is always the application's own pages
// and it carries no scope, so only the window patterns remain.
struct GrantEntry {
  std::vector<std::string> window_patterns;  // glob patterns over window labels
};

// Operation name to its entries, ordered by name. An operation that two permissions of one set
// name has an entry for each of them.
using ResolvedGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;      // labels (patterns) the set applies to
  std::vector<std::string> permissions;  // permission or default-set identifiers
};

// One permission of the shell's catalog: the operations it allows, or, for a default set, the
// permissions it bundles.
struct ShellPermission {
  std::string identifier;
  std::vector<std::string> operations;
  std::vector<std::string> includes;
};

// Every operation the shell serves to pages, "service|operation".
std::span<const std::string_view> shell_operation_names();

// The shell's catalog: for each operation "<group>:allow-<operation>", plus the default sets
// "core:app:default", "core:event:default", "core:window:default" (the window queries) and
// "core:default", which bundles those three.
const std::vector<ShellPermission>& shell_permission_catalog();

// The two permission sets of this application: `main`, and `cursor`, `overlay` and
// `permission-helper`.
std::vector<PermissionSet> application_permission_sets();

// Expands every permission of every set into its operations, one entry per operation and
// permission. Fails on a permission the catalog does not hold.
Result<ResolvedGrants> resolve_grants(std::span<const PermissionSet> sets);

// Whether a page of the window labelled `window_label` (already known to be one of the
// application's own pages) may call `operation`.
bool is_operation_granted(const ResolvedGrants& grants, std::string_view operation, std::string_view window_label);

}  // namespace murmlet::shell
