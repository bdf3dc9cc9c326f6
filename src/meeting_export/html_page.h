#pragma once
// The HTML export: one UTF-8 page that carries its font and paper as data addresses and a
// content policy that lets it load nothing else, so it shows the same anywhere, offline.

#include <string>
#include <string_view>

#include "meetings/meeting_record.h"

namespace murmlet {

// The embedded variable serif face (WOFF2, weights 200 to 900) and the seamless paper tile (PNG).
std::string_view export_page_font();
std::string_view export_paper_png();

// The page of an export view.
std::string render_html_page(const MeetingDetail& view);

// The transcript part of the page: labelled, timed sections, or the text as preformatted text.
std::string render_transcript_html(std::string_view transcript);

// `duration_seconds` in whole minutes, half a minute rounded to the even neighbour.
std::string export_minutes(double duration_seconds);

}  // namespace murmlet
