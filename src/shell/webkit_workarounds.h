#pragma once
// Environment settings that WebKitGTK and GTK read at start and that this program sets for them
// where their defaults do not work. Each is explained, with when it can go, in the source.

namespace murmlet::shell::detail {

// Must run before GTK opens the display and before the first web view starts its processes.
// Never overrides a value the user has set.
void apply_webkit_workarounds();

}  // namespace murmlet::shell::detail
