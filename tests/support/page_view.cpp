/*
 * Finds the newest usable page report of one window in a program's log, and counts substrings in a
 * text. The log is scanned from its beginning on each call, with later reports replacing earlier
 * ones, so nothing is remembered between calls.
 */
#include "support/page_view.h"

#include "json/json.h"

namespace murmlet::testing {

std::optional<PageView> latest_page_view(std::string_view log, std::string_view window) {
  const std::string prefix = "Page view of " + std::string(window) + ": ";
  std::optional<PageView> latest;
  // Only whole lines: the last one may still be on its way.
  for (std::size_t start = 0, end = log.find('\n'); end != std::string_view::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string_view line = log.substr(start, end - start);
    if (!line.starts_with(prefix)) continue;
    auto value = json::parse_document(line.substr(prefix.size()), json::DuplicateKeys::Refuse);
    // A report that doesn't parse, repeats a key or isn't an object is passed over, and the view
    // before it stays the answer.
    if (!value || !value->is_object()) continue;
    PageView view;
    // A field that is missing or of another type keeps its default; nothing is carried over from
    // an earlier report.
    if (const auto page = value->find("page"); page != value->end() && page->is_string()) view.page = *page;
    if (const auto area = value->find("area"); area != value->end() && area->is_string()) view.area = *area;
    if (const auto text = value->find("text"); text != value->end() && text->is_string()) view.text = *text;
    if (const auto focus = value->find("focus"); focus != value->end() && focus->is_string()) view.focus = *focus;
    if (const auto moves = value->find("focusCount"); moves != value->end() && moves->is_number_unsigned()) {
      view.focus_count = *moves;
    }
    latest = std::move(view);
  }
  return latest;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // An empty needle is found at every position and would never move the search forward, so the
  // loop below would not end.
  if (needle.empty()) return count;
  // The search resumes after the whole match, so matches don't overlap: "aa" occurs twice in
  // "aaaa", not three times.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace murmlet::testing
