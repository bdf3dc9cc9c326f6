#pragma once
// What a window's page shows, as the page itself reports it: a program built with the test hooks
// and started with MURMLET_TRACE_PAGE_VIEWS=1 writes a line "Page view of WINDOW: {...}" to its
// standard error each time what the page shows has changed and been drawn. Tests read these in
// place of counting the pixels of a screenshot.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murmlet::testing {

struct PageView {
  std::optional<std::string> page;  // the page area's page ("dictation", "setup"...), none before one shows
  std::string area;                 // the page area's classes: "page-area starting" while the frame starts
  std::string text;                 // the document's text as it is drawn
  std::string focus;                // the text of the focused control (its label's for a box), or empty
  std::size_t focus_count = 0;      // how often the focus has moved
};

// The environment entry that asks the program for the reports.
inline const std::map<std::string, std::string>& page_view_environment() {
  static const std::map<std::string, std::string> entry{{"MURMLET_TRACE_PAGE_VIEWS", "1"}};
  return entry;
}

// The last view of `window` that `log` (a program's standard error) holds.
std::optional<PageView> latest_page_view(std::string_view log, std::string_view window = "main");

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace murmlet::testing
