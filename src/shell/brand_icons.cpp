#include "shell/brand_icons.h"

namespace murmlet {
namespace brand_icon_data {
// Defined in the source that the build generates from web/icons.
extern const std::string_view kMainWindowIconPng;
extern const std::string_view kTrayIconPng;
}  // namespace brand_icon_data

std::string_view main_window_icon_png() { return brand_icon_data::kMainWindowIconPng; }

std::string_view tray_icon_png() { return brand_icon_data::kTrayIconPng; }

}  // namespace murmlet
