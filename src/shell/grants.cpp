/*
 * Turns permission sets into a table of which windows may call which shell operation, and answers
 * lookups against it. One list of operation names feeds a catalog, built once on first use, that
 * maps permission identifiers to operations or to other permissions. Resolving walks each set
 * through that catalog and appends the set's window patterns under each operation reached. A later
 * check needs only the resolved table: an operation missing from it is refused, and otherwise one
 * matching pattern is enough.
 */
#include "shell/grants.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string>

namespace murmlet::shell {
namespace {

// The size is written out: a name too many fails to compile, but a size too large leaves empty
// names at the end, which the catalog would treat as operations.
constexpr std::array<std::string_view, 20> kOperations = {
    // application information
    "app|name",
    "app|version",
    "app|identifier",
    // events
    "event|listen",
    "event|unlisten",
    "event|emit",
    "event|emit_to",
    // window queries, about the calling window
    "window|is_maximized",
    "window|is_minimized",
    "window|is_visible",
    "window|is_focused",
    "window|title",
    "window|inner_size",
    "window|outer_position",
    // window actions on the calling window
    "window|close",
    "window|minimize",
    "window|toggle_maximize",
    "window|start_dragging",
    // file dialogs
    "dialog|open",
    "dialog|save",
};

// Names here must also stand in kOperations; otherwise the default set would grant an operation
// that shell_operation_names does not list.
constexpr std::array<std::string_view, 7> kWindowQueries = {
    "window|is_maximized", "window|is_minimized", "window|is_visible",     "window|is_focused",
    "window|title",        "window|inner_size",   "window|outer_position",
};

std::string_view service_of(std::string_view operation) { return operation.substr(0, operation.find('|')); }

std::string permission_group(std::string_view service) {
  // The dialogs are a service of their own; the rest belong to the shell's core.
  return service == "dialog" ? std::string(service) : fmt::format("core:{}", service);
}

// "window|toggle_maximize" is allowed by "core:window:allow-toggle-maximize".
std::string allow_permission(std::string_view operation) {
  // Without a '|', find gives npos and npos + 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string name(operation.substr(operation.find('|') + 1));
  std::ranges::replace(name, '_', '-');
  return fmt::format("{}:allow-{}", permission_group(service_of(operation)), name);
}

std::vector<ShellPermission> build_catalog() {
  std::vector<ShellPermission> catalog;
  for (std::string_view operation : kOperations) {
    catalog.push_back({allow_permission(operation), {std::string(operation)}, {}});
  }
  const auto all_of_service = [](std::string_view service) {
    std::vector<std::string> operations;
    for (std::string_view operation : kOperations) {
      if (service_of(operation) == service) operations.emplace_back(operation);
    }
    return operations;
  };
  catalog.push_back({"core:app:default", all_of_service("app"), {}});
  catalog.push_back({"core:event:default", all_of_service("event"), {}});
  // Not all_of_service("window"): that would also hand close, minimize, toggle_maximize and
  // start_dragging to every window holding core:default.
  catalog.push_back({"core:window:default", {kWindowQueries.begin(), kWindowQueries.end()}, {}});
  catalog.push_back({"core:default", {}, {"core:app:default", "core:event:default", "core:window:default"}});
  return catalog;
}

const ShellPermission* find_permission(std::string_view identifier) {
  for (const ShellPermission& permission : shell_permission_catalog()) {
    if (permission.identifier == identifier) return &permission;
  }
  return nullptr;
}

// Appends to grants as it goes, so a failure can leave it partly filled; resolve_grants then
// returns the error and drops the table.
Result<void> expand_permission(std::string_view identifier, const std::vector<std::string>& windows,
                               ResolvedGrants& grants, int depth) {
  const ShellPermission* permission = find_permission(identifier);
  // Default sets nest one level; deeper nesting would be a catalog defect.
  if (permission == nullptr || depth > 2) {
    return fail(fmt::format("The window permission {} is not known to the shell.", identifier));
  }
  for (const std::string& operation : permission->operations) {
    // Entries are not merged: window|is_maximized ends with three, two from main-window (default
    // set and explicit permission) and one from secondary-windows.
    grants[operation].push_back(GrantEntry{windows});
  }
  for (const std::string& included : permission->includes) {
    MURMLET_TRY_VOID(expand_permission(included, windows, grants, depth + 1));
  }
  return ok();
}

}  // namespace

std::span<const std::string_view> shell_operation_names() { return kOperations; }

const std::vector<ShellPermission>& shell_permission_catalog() {
  // Never changed after it is built, so the pointers find_permission returns into it stay valid.
  static const std::vector<ShellPermission> catalog = build_catalog();
  return catalog;
}

std::vector<PermissionSet> application_permission_sets() {
  return {
      PermissionSet{
          .identifier = "main-window",
          .windows = {"main"},
          // The window queries already hold is-maximized; the set names it once more because
          // the page follows the maximized state on every resize.
          .permissions = {"core:default", "core:window:allow-close", "core:window:allow-minimize",
                          "core:window:allow-toggle-maximize", "core:window:allow-start-dragging",
                          "core:window:allow-is-maximized", "dialog:allow-open", "dialog:allow-save"},
      },
      PermissionSet{
          .identifier = "secondary-windows",
          .windows = {"cursor", "overlay", "permission-helper"},
          .permissions = {"core:default"},
      },
  };
}

Result<ResolvedGrants> resolve_grants(std::span<const PermissionSet> sets) {
  ResolvedGrants grants;
  for (const PermissionSet& set : sets) {
    for (const std::string& permission : set.permissions) {
      MURMLET_TRY_VOID(expand_permission(permission, set.windows, grants, 0));
    }
  }
  return grants;
}

bool is_operation_granted(const ResolvedGrants& grants, std::string_view operation, std::string_view window_label) {
  auto found = grants.find(operation);
  if (found == grants.end()) return false;
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string label(window_label);
  return std::ranges::any_of(found->second, [&](const GrantEntry& entry) {
    return std::ranges::any_of(entry.window_patterns, [&](const std::string& pattern) {
      // Zero means a match; no match and a pattern error are both nonzero and admit nothing. A
      // pattern without wildcards, such as "main", matches only that exact label.
      return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
    });
  });
}

}  // namespace murmlet::shell
