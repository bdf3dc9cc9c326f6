/*
 * Carries the report commands from input to answer: gather or validate on the task, hand the slow
 * step on, then unwrap the result. Preparing draws on the data folder and a settings reader,
 * sending posts the text that validation returned, and copying goes through the shared clipboard
 * lock. A failed early step returns before the slow one is started.
 */
#include "features/setup/report_commands.h"

#include <string>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "shell/async_runtime.h"
#include "shell/clipboard_writer.h"
#include "store/store.h"

namespace murmlet {

ReportSources report_sources(std::shared_ptr<Runtime> runtime) {
  std::filesystem::path data_folder = data_root(runtime->store);
  return ReportSources{
      .data_folder = std::move(data_folder),
      .snapshot_settings = [runtime]() -> Result<Settings> {
        // Each call takes a new snapshot. The captured shared pointer keeps the Runtime alive
        // until the sources are gone.
        AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(*runtime)));
        return std::move(snapshot.settings);
      },
  };
}

asio::awaitable<Result<Report>> prepare_report(shell::App app, ReportSources sources,
                                               std::shared_ptr<CrashReports> crash_reports, ReportKind kind,
                                               bool include_diagnostics) {
  Result<std::optional<PendingCrash>> pending = read_pending_crash(*crash_reports);
  if (!pending) co_return std::unexpected(pending.error());
  // Built in a named variable: see run_blocking.
  auto build = [sources = std::move(sources), pending = std::move(*pending), kind, include_diagnostics] {
    return build_prepared_report(sources, pending, kind, include_diagnostics);
  };
  // Two layers: the outer result says whether the job delivered, the inner one is the build's own
  // answer and is passed on unchanged, error included.
  Result<Result<Report>> built = co_await shell::run_blocking(std::move(app), std::move(build));
  if (!built) co_return fail(std::string(kCouldNotPrepareReportMessage));
  co_return std::move(*built);
}

asio::awaitable<Result<ReportReceipt>> send_report(shell::App app, ReportSendSettings settings, Report report) {
  Result<std::string> body = validate_report(report);
  if (!body) co_return std::unexpected(body.error());
  // Built in a named variable: see run_blocking.
  auto transfer = [settings = std::move(settings), body = std::move(*body)] { return post_report(settings, body); };
  Result<Result<ReportReceipt>> sent = co_await shell::run_blocking(std::move(app), std::move(transfer));
  if (!sent) co_return fail(std::string(kReportNotSentMessage));
  co_return std::move(*sent);
}

asio::awaitable<Result<void>> copy_report(shell::App app, Report report) {
  Result<std::string> text = report_copy_text(report);
  if (!text) co_return std::unexpected(text.error());
  shell::AsyncMutex::Guard held = co_await clipboard_lock().lock();
  Result<ClipboardCopy> copied = co_await copy_text_to_clipboard(std::move(app), std::move(*text));
  // Released as soon as the write has ended, before the result is looked at, so a failed copy
  // frees the clipboard like a good one.
  held.release();
  if (!copied) co_return std::unexpected(copied.error());
  co_return ok();
}

}  // namespace murmlet
