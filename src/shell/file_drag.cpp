/*
 * Hands a drag to the installed source if there is one, otherwise to the GTK loop.
 */
#include "shell/file_drag.h"

#include "shell/core.h"

namespace murmlet::shell {

ProcessSlot<DragSource>& drag_source_slot() {
  static ProcessSlot<DragSource> slot;
  return slot;
}

Result<void> begin_file_drag(const Window& window, const FileDrag& drag) {
  // Comes before the thread check, so a replacement source also works off the main thread and
  // without a desktop backend.
  if (DragSource source = drag_source_slot().get(); source.begin) return source.begin(window, drag);
  if (!is_main_thread(window.app)) return fail("A drag starts only on the main thread.");
  if (auto* loop = std::get_if<detail::GtkLoop>(&detail::core_of(window.app).backend)) {
    return detail::gtk_begin_file_drag(*loop, window.id, drag);
  }
  return fail("The application is unavailable.");
}

}  // namespace murmlet::shell
