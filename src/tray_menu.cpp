#include "tray_menu.h"

namespace murmlet {

// TEMP until the shell's tray lands.
bool has_tray_icon(const shell::App&) { return false; }
std::optional<ShellRect> tray_icon_rect(const shell::App&) { return std::nullopt; }

}  // namespace murmlet
