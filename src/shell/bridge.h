#pragma once
// The call bridge: a page calls a name with JSON arguments and gets back the result as JSON text
// or the error text.
//
// A name of the form "service|operation" is one of the shell's own operations, admitted by the
// grants of the calling window (shell/grants.h); any other name is an application command,
// handed to the command handler of the Builder. Both are admitted only from pages of the
// application's own origin, and application commands only from its four windows (`main`,
// `cursor`, `overlay`, `permission-helper`): a page of any other window or origin can call
// nothing.

#include <string>
#include <string_view>

#include "json/json.h"
#include "shell/app.h"

namespace murmlet::shell {

struct PageCall {
  std::string window_label;  // the window whose web view sent the call
  std::string page_url;      // the address of the page (frame) that sent it
  std::string name;
  json::Value args = json::Value::object();
};

// Backends call this for every message of a page; it may be called from any thread and carries
// the call out on the main thread. `reply` is called once, on any thread.
void handle_page_call(const App& app, PageCall call, CallReply reply);

bool is_shell_operation_name(std::string_view name);

// Whether the shell serves `operation` (one of shell_operation_names()).
bool is_known_shell_operation(std::string_view operation);

// The labels of the application's windows.
bool is_application_window_label(std::string_view label);

}  // namespace murmlet::shell
