#pragma once
// A headless application whose event loop runs on a thread of the test, as the process's main
// thread would run it. Without a handler of its own it keeps running when its last window goes,
// as the application does. Destroying it ends the run (whatever the handler says) and joins the
// loop.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/web_assets.h"
#include "support/eventually.h"

namespace murmlet::testing {

class RunningShell {
 public:
  // `assets` replaces the embedded front end (a test's own pages); the desktop backend needs a
  // display, which the display tests start.
  explicit RunningShell(shell::Builder builder = {}, shell::RunEventHandler handler = {},
                        shell::ShellBackend backend = shell::ShellBackend::Headless,
                        std::optional<WebAssetTable> assets = std::nullopt)
      : app_(shell::build_app(std::move(builder), build_generated_context(assets.value_or(embedded_web_assets())),
                              backend)
                 .value()) {
    auto ending = std::make_shared<std::atomic<bool>>(false);
    ending_ = ending;
    shell::RunEventHandler wrapped = [ending, handler = std::move(handler)](const shell::App& app,
                                                                            const shell::RunEvent& event) {
      if (event.kind == shell::RunEventKind::ExitRequested && ending->load()) return shell::RunEventResponse::Proceed;
      if (handler) return handler(app, event);
      return event.kind == shell::RunEventKind::ExitRequested && !event.exit_code ? shell::RunEventResponse::PreventExit
                                                                                  : shell::RunEventResponse::Proceed;
    };
    std::promise<int> code;
    exit_code_ = code.get_future();
    loop_ = std::thread([app = app_, wrapped = std::move(wrapped), code = std::move(code)]() mutable {
      code.set_value(shell::run_app(app, std::move(wrapped)));
    });
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  ~RunningShell() {
    ending_->store(true);
    shell::request_exit(app_, 0);
    loop_.join();
  }

  const shell::App& app() const { return app_; }

  // The code run_app returned, once the run has ended; waits at most `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = kThreadWaitBound) {
    if (code_) return code_;
    if (exit_code_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    code_ = exit_code_.get();
    return code_;
  }

 private:
  shell::App app_;
  std::shared_ptr<std::atomic<bool>> ending_;
  std::future<int> exit_code_;
  std::optional<int> code_;
  std::thread loop_;
};

}  // namespace murmlet::testing
