// The report page's commands, which only the front end serves.
#include <memory>
#include <utility>

#include "app/runtime.h"
#include "commands/command_arms.h"
#include "commands/command_table.h"
#include "features/setup/report_commands.h"

namespace murmlet {

namespace {

// This command names its Runtime `runtime` (its `state` is the crash reports), so it finds the
// Runtime itself rather than through the door, which would name the key `state`.
asio::awaitable<Result<Report>> prepare_report_body(CommandContext context, ReportKind kind, bool include_diagnostics) {
  // Each lookup ends the command with its own error before any report work starts. The context is
  // taken by value, so the coroutine still owns it after a suspension.
  Result<shell::App> app = context.shell_app();
  if (!app) co_return std::unexpected(app.error());
  Result<std::shared_ptr<Runtime>> runtime =
      ipc::managed_runtime(*app, shell::CommandCall{.command = "prepare_report"}, "runtime");
  if (!runtime) co_return std::unexpected(runtime.error());
  // A null pointer becomes a plain message here, because prepare_report dereferences it at once.
  std::shared_ptr<CrashReports> crash_reports = shell::managed<CrashReports>(*app);
  if (!crash_reports) co_return fail("Crash report state is unavailable.");
  // Both shared pointers are moved on; report_sources keeps the Runtime alive for as long as its
  // settings reader exists.
  co_return co_await prepare_report(*app, report_sources(std::move(*runtime)), std::move(crash_reports), kind,
                                    include_diagnostics);
}

CommandOutput report_output(const Report& report) {
  return RecordOutput{report_record(report), "Could not encode the report."};
}

// The report arrives as a command argument, not as something kept from prepare_report, so
// send_report validates it before the transfer.
asio::awaitable<Result<ReportReceipt>> send_report_body(CommandContext context, Report report) {
  Result<shell::App> app = context.shell_app();
  if (!app) co_return std::unexpected(app.error());
  co_return co_await send_report(*app, default_report_send_settings(), std::move(report));
}

CommandOutput receipt_output(const ReportReceipt& receipt) { return record_output(report_receipt_record(receipt)); }

asio::awaitable<Result<void>> copy_report_body(CommandContext context, Report report) {
  Result<shell::App> app = context.shell_app();
  if (!app) co_return std::unexpected(app.error());
  co_return co_await copy_report(*app, std::move(report));
}

// Needs neither the shell app nor the Runtime, so the context stays unnamed.
Result<void> open_report_issues_body(const CommandContext&) { return open_report_issues(); }

}  // namespace

// The argument readers stand in the order of the body's parameters after the context: `kind`, then
// `includeDiagnostics`. Coroutine bodies run as tasks, while open_report_issues is a plain call
// and goes to the blocking pool. No row takes the Runtime: only prepare_report needs it, and its
// body looks it up itself.
std::vector<CommandRow> report_command_rows() {
  return {
      command_row<RunsOn::Task>("prepare_report", TakesRuntime::No,
                                arguments(required("kind", decode_report_kind), flag("includeDiagnostics")),
                                prepare_report_body, report_output, {.front_end = 22}),
      command_row<RunsOn::Task>("send_report", TakesRuntime::No, arguments(required("report", decode_report)),
                                send_report_body, receipt_output, {.front_end = 23}),
      // The clipboard write itself runs on the blocking pool.
      command_row<RunsOn::Task>("copy_report", TakesRuntime::No, arguments(required("report", decode_report)),
                                copy_report_body, no_result, {.front_end = 24}),
      command_row<RunsOn::BlockingPool>("open_report_issues", TakesRuntime::No, no_arguments(), open_report_issues_body,
                                        no_result, {.front_end = 25}),
  };
}

}  // namespace murmlet
