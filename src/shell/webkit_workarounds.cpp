#include "shell/webkit_workarounds.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/process.h"

namespace murmlet::shell::detail {

void apply_webkit_workarounds() {
  // WebKitGTK confines its web processes with bubblewrap, which needs user namespaces that a
  // process running as root inside a container (CI, test machines) is not given: every web view
  // would stay blank with a crashed web process. Only then the sandbox is left off. Remove once
  // WebKitGTK falls back by itself when bubblewrap cannot start.
  if (platform::running_as_root()) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);

  // The DMA-BUF renderer needs a GPU device; on a virtual X server (Xvfb) or over remote X it
  // leaves the view blank. The shared-memory path that replaces it draws the same pages. Remove
  // once WebKitGTK detects that no render node is usable.
  if (std::getenv("WAYLAND_DISPLAY") == nullptr && !platform::exists_following_links("/dev/dri")) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
}

}  // namespace murmlet::shell::detail
