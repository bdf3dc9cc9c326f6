/*
 * Reads and changes the window records in the core, which stand for the windows' state. Reads go
 * through one helper that hops to the main thread, finds the record under the core's mutex and
 * computes a metric from it. Attribute changes are written to the record first, and the GTK window
 * is then brought in line from copies of the state before and after.
 */
#include "shell/native_window.h"

#include <cmath>
#include <utility>
#include <variant>

#include "shell/core.h"
#include "shell/gtk_backend.h"

namespace murmlet::shell {

namespace {

using detail::ShellCore;
using detail::WindowRecord;

// The headless backend draws nothing, so one point is one pixel.
constexpr double kHeadlessScaleFactor = 1.0;

// `read` returns a Result itself, so the answer is nested: the outer error means the hop to the
// main thread failed, the inner one that the window is gone or `read` refused. `read` runs with
// the core's mutex held and should only compute from the state it is given.
template <class F>
auto read_window(const Window& window, F read) -> std::invoke_result_t<F&, const WindowState&> {
  auto answer = run_on_main_and_wait(window.app, [window, read]() -> std::invoke_result_t<F&, const WindowState&> {
    ShellCore& core = detail::core_of(window.app);
    std::scoped_lock hold(core.mutex);
    const WindowRecord* record = detail::find_record(core, window.id);
    if (record == nullptr) return std::unexpected(detail::window_not_open(window.label));
    return read(record->state);
  });
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

}  // namespace

Result<void> apply_native_window_attributes(const Window& window, const NativeWindowAttributes& attributes) {
  if (!is_main_thread(window.app)) return fail("The native window is reachable only on the main thread.");
  ShellCore& core = detail::core_of(window.app);
  // Both copies outlive the locked block, so the backend is called without the mutex and can
  // compare the two states.
  WindowState before;
  WindowState after;
  {
    std::scoped_lock hold(core.mutex);
    WindowRecord* record = detail::find_record(core, window.id);
    if (record == nullptr) return std::unexpected(detail::window_not_open(window.label));
    WindowState& state = record->state;
    before = state;
    if (attributes.level) state.level = *attributes.level;
    if (attributes.hides_on_deactivate) state.hides_on_deactivate = *attributes.hides_on_deactivate;
    if (attributes.movable) state.movable = *attributes.movable;
    // The bits are replaced as a whole, not merged: giving 1 to a window that has 17 clears the
    // bit 16.
    if (attributes.collection_behavior) state.collection_behavior = *attributes.collection_behavior;
    // In front without the focus: the window becomes visible and no focus event is sent.
    if (attributes.order_front_regardless) state.visible = true;
    after = state;
  }
  // The desktop's window follows the record, as for every other change of a window.
  if (auto* loop = std::get_if<detail::GtkLoop>(&core.backend))
    detail::gtk_apply_window_state(*loop, window.id, before, after);
  return ok();
}

Result<double> window_scale_factor(const Window& window) {
  return read_window(window, [](const WindowState&) -> Result<double> { return kHeadlessScaleFactor; });
}

// A physical position is returned as stored; a logical one is scaled and rounded to the nearest
// pixel, halves away from zero, so 10.5 gives 11 and -10.5 gives -11.
Result<PhysicalPosition> window_outer_position(const Window& window) {
  return read_window(window, [](const WindowState& state) -> Result<PhysicalPosition> {
    if (const auto* physical = std::get_if<PhysicalPosition>(&state.position)) return *physical;
    const auto& logical = std::get<LogicalPosition>(state.position);
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(logical.x * kHeadlessScaleFactor)),
                            static_cast<std::int32_t>(std::lround(logical.y * kHeadlessScaleFactor))};
  });
}

Result<PhysicalSize> window_outer_size(const Window& window) {
  return read_window(window, [](const WindowState& state) -> Result<PhysicalSize> {
    // Rounded up so that a fractional size is never cut short: a width of 200.2 gives 201.
    return PhysicalSize{static_cast<std::uint32_t>(std::ceil(state.inner_size.width * kHeadlessScaleFactor)),
                        static_cast<std::uint32_t>(std::ceil(state.inner_size.height * kHeadlessScaleFactor))};
  });
}

}  // namespace murmlet::shell
