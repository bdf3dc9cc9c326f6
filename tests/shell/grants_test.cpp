#include "shell/grants.h"

#include <gtest/gtest.h>
#include <string>

#include "shell/bridge.h"

namespace murmlet::shell {
namespace {

const ResolvedGrants& application_grants() {
  static const ResolvedGrants grants = resolve_grants(application_permission_sets()).value();
  return grants;
}

bool is_default_ability(std::string_view operation) {
  return operation.starts_with("app|") || operation.starts_with("event|") || operation == "window|is_maximized" ||
         operation == "window|is_minimized" || operation == "window|is_visible" || operation == "window|is_focused" ||
         operation == "window|title" || operation == "window|inner_size" || operation == "window|outer_position";
}

TEST(WindowGrants, MainHoldsEveryOperationAndTheOtherWindowsOnlyTheDefaults) {
  for (std::string_view operation : shell_operation_names()) {
    SCOPED_TRACE(std::string(operation));
    EXPECT_TRUE(is_operation_granted(application_grants(), operation, "main"));
    for (std::string_view secondary : {"cursor", "overlay", "permission-helper"}) {
      EXPECT_EQ(is_operation_granted(application_grants(), operation, secondary), is_default_ability(operation))
          << secondary;
    }
    // A window of any other label is admitted to nothing, nor is a label that only resembles one.
    for (std::string_view stranger : {"stray", "", "main ", "Main", "main*", "overlay2"}) {
      EXPECT_FALSE(is_operation_granted(application_grants(), operation, stranger)) << stranger;
    }
  }
}

TEST(WindowGrants, RefusesOperationsThatNoPageMayUse) {
  for (std::string_view operation : {"window|create",
                                     "window|show",
                                     "window|hide",
                                     "window|set_position",
                                     "window|set_size",
                                     "window|set_focus",
                                     "window|set_always_on_top",
                                     "window|set_ignore_cursor_events",
                                     "webview|create_webview_window",
                                     "global_shortcut|register",
                                     "global_shortcut|unregister_all",
                                     "process|exit",
                                     "process|restart",
                                     "updater|check",
                                     "updater|download_and_install",
                                     "dialog|message",
                                     "dialog|ask",
                                     "dialog|confirm",
                                     "app|hide",
                                     "app|set_theme"}) {
    for (std::string_view window : {"main", "cursor", "overlay", "permission-helper"}) {
      EXPECT_FALSE(is_operation_granted(application_grants(), operation, window)) << operation << " " << window;
    }
  }
}

TEST(WindowGrants, ResolveOneEntryPerGrantingPermission) {
  const ResolvedGrants& grants = application_grants();
  EXPECT_EQ(grants.size(), shell_operation_names().size());
  for (const auto& [operation, entries] : grants) {
    SCOPED_TRACE(operation);
    // The maximized query is named by the main set twice and by the secondary set once.
    std::size_t expected = operation == "window|is_maximized" ? 3 : is_default_ability(operation) ? 2 : 1;
    ASSERT_EQ(entries.size(), expected);
    EXPECT_EQ(entries.front().window_patterns, std::vector<std::string>{"main"});  // the main set comes first
    if (is_default_ability(operation)) {
      EXPECT_EQ(entries.back().window_patterns, (std::vector<std::string>{"cursor", "overlay", "permission-helper"}));
    }
  }
}

TEST(WindowGrants, EveryCatalogOperationIsServedByTheBridge) {
  for (const ShellPermission& permission : shell_permission_catalog()) {
    for (const std::string& operation : permission.operations) {
      EXPECT_TRUE(is_known_shell_operation(operation)) << permission.identifier << " " << operation;
      EXPECT_TRUE(is_shell_operation_name(operation));
    }
  }
}

TEST(WindowGrants, UnknownPermissionIsAResolutionFailure) {
  const PermissionSet sets[] = {{"broken", {"main"}, {"core:default", "core:window:allow-set-size"}}};
  auto resolved = resolve_grants(sets);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message, "The window permission core:window:allow-set-size is not known to the shell.");
}

TEST(WindowGrants, PatternsAreGlobsOverLabels) {
  const PermissionSet sets[] = {{"panels", {"panel-*"}, {"core:app:allow-name"}}};
  ResolvedGrants grants = resolve_grants(sets).value();
  EXPECT_TRUE(is_operation_granted(grants, "app|name", "panel-1"));
  EXPECT_FALSE(is_operation_granted(grants, "app|name", "panel"));
  EXPECT_FALSE(is_operation_granted(grants, "app|version", "panel-1"));
}

}  // namespace
}  // namespace murmlet::shell
