#pragma once
// The report page's commands as tasks of the async runtime: each does its blocking work (building
// the report, the transfer, the clipboard write) on the blocking pool.

#include <asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "setup/crash_monitor.h"
#include "setup/report_format.h"
#include "setup/report_prepare.h"
#include "setup/report_send.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

// The data folder of `runtime`, and its settings copy from a fresh application snapshot.
ReportSources report_sources(std::shared_ptr<Runtime> runtime);

// Command `prepare_report`: the pending crash is read first (its failure answers for either
// kind), then the report is built on the blocking pool; a job that delivers no result answers
// "Could not prepare the report.".
asio::awaitable<Result<Report>> prepare_report(shell::App app, ReportSources sources,
                                               std::shared_ptr<CrashReports> crash_reports, ReportKind kind,
                                               bool include_diagnostics);

// Command `send_report`: validation first, so a refused report opens no connection; then the
// transfer, on the blocking pool.
asio::awaitable<Result<ReportReceipt>> send_report(shell::App app, ReportSendSettings settings, Report report);

// Command `copy_report`: the pretty form of a valid report, written while the clipboard lock is
// held, as every copy is.
asio::awaitable<Result<void>> copy_report(shell::App app, Report report);

}  // namespace murmlet
