#pragma once
// The process's own connection to the X server named by DISPLAY, for the small queries of the
// platform layer (displays, pointer, active window). It is opened on first use, kept for the
// whole run and used by one caller at a time. The toolkit keeps a connection of its own.

#include <functional>

struct _XDisplay;

namespace murmlet::platform {

// Runs `body` with the connection, holding it for the call; false (and `body` not run) when no
// X server can be reached. Errors the server reports for this connection (a window that went
// away between two requests) are dropped: the request's own result tells the caller.
bool with_x11_display(const std::function<void(_XDisplay* display)>& body);

}  // namespace murmlet::platform
