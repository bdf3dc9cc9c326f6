/*
 * Builds the exported HTML page as one string: fixed markup and style with the font and the paper
 * image embedded in base64, then the title, the meta line, the notes and the transcript.
 * render_html_page must lay down the constant pieces in their fixed order, since each ends inside
 * a construct that the following text continues. Text from the meeting passes through escape_html,
 * directly or in the notes and transcript functions, before it joins the page.
 */
#include "meeting_export/html_page.h"

#include <cmath>
#include <fmt/format.h>

#include "base/base64.h"
#include "meeting_export/notes_markdown.h"
#include "meetings/transcript_passages.h"

namespace murmlet {

namespace export_asset_data {
extern const std::string_view kPageFontWoff2;
extern const std::string_view kPaperPng;
}  // namespace export_asset_data

namespace {

// Ends inside the open title element, so the escaped title has to follow directly. The policy
// starts from 'none' and opens only inline styles and data addresses for fonts and images, so a
// font or picture added by an ordinary address would not load.
constexpr std::string_view kPageHead =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\">\n<meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:; base-uri 'none'; "
    "form-action 'none'\">\n<title>";
// Stops in the middle of the font's data address: the base64 text must come next, and kPaperStart
// closes the address.
constexpr std::string_view kFontFaceStart =
    "</title><style>\n@font-face{font-family:Stationery;src:url(data:font/woff2;base64,";
constexpr std::string_view kPaperStart =
    ") format('woff2');font-weight:200 900}\n*{box-sizing:border-box}html{background:#e5e5db;color:#28352c}"
    "body{margin:0;font:18px/1.55 Stationery,Georgia,serif}\nmain{max-width:860px;margin:36px auto;padding:44px "
    "52px 60px;background:#f9f7ef url(data:image/png;base64,";
constexpr std::string_view kStyleRest =
    ") repeat left top/620px 620px;box-shadow:0 1px 2px #28352c38,0 10px 32px #28352c12}\n.brand{font-size:14px;"
    "font-weight:650;letter-spacing:.04em;color:#34432e}h1{font-size:34px;line-height:1.18;margin:22px 0 "
    "14px;font-weight:650}h2{font-size:24px;margin:32px 0 14px}h3,h4,h5,h6{font-size:20px;margin:22px 0 10px}"
    "p,ul,ol,pre,table{margin:12px 0}.meta,.notice{color:#5b6052;font-size:14px}.section-title{border-top:1px "
    "solid #79816955;padding-top:24px}pre{white-space:pre-wrap;font:inherit;overflow-wrap:anywhere}code{font-size:."
    "93em}"
    "table{border-collapse:collapse;width:100%;font-size:16px}th,td{text-align:left;vertical-align:top;padding:9px "
    "12px;border:1px solid #79816955}th{font-weight:650}blockquote{border-left:3px solid "
    "#748267;padding-left:18px;margin-left:0}li{margin:5px 0}.notes{overflow-wrap:anywhere}\n"
    ".transcript-block{width:86%;margin:22px 0;overflow-wrap:anywhere}.transcript-block.you{margin-left:auto;text-"
    "align:right}.transcript-block.unknown{width:100%}.transcript-block header{break-after:avoid}.transcript-block "
    "strong{font-weight:650}"
    ".timecode{display:block;font-size:14px;color:#5b6052}.transcript-block p{white-space:pre-wrap;margin:8px "
    "0}\n@media(max-width:650px){main{margin:0;padding:24px}}@media print{@page{size:A4;margin:15mm}html{background:"
    "white}"
    "main{max-width:none;margin:0;padding:0;box-shadow:none;print-color-adjust:exact;-webkit-print-color-adjust:"
    "exact}h1,h2,h3,h4{break-after:avoid}tr{break-inside:avoid}}\n</style></head><body><main><div "
    "class=\"brand\">Murmlet</div><h1>";

// These words are class names in the style sheet: "you" moves a block to the right, "unknown"
// gives it the full width, and "other" keeps the common block rule. A value outside the enum also
// gives "unknown".
std::string_view side_word(SpeakerSide side) {
  switch (side) {
    case SpeakerSide::Local: return "you";
    case SpeakerSide::Remote: return "other";
    case SpeakerSide::Unknown: break;
  }
  return "unknown";
}

}  // namespace

std::string_view export_page_font() { return export_asset_data::kPageFontWoff2; }
std::string_view export_paper_png() { return export_asset_data::kPaperPng; }

std::string export_minutes(double duration_seconds) {
  // nearbyint rounds in the default mode, to nearest with ties to even.
  return fmt::format("{:.0f}", std::nearbyint(duration_seconds / 60.0) + 0.0);
}

std::string render_transcript_html(std::string_view transcript) {
  auto passages = read_transcript_passages(transcript);
  if (!passages) return "<pre>" + escape_html(transcript) + "</pre>";
  std::string out = "<div class=\"transcript\">";
  for (const TranscriptPassage& passage : *passages) {
    out += "<section class=\"transcript-block ";
    out += side_word(passage.side);
    out += "\">";
    // Only a passage labelled "Transcript" that has no time code goes without a header.
    if (passage.label != "Transcript" || passage.timecode) {
      out += "<header><strong>" + escape_html(passage.label) + "</strong>";
      if (passage.timecode) out += "<span class=\"timecode\">" + escape_html(*passage.timecode) + "</span>";
      out += "</header>";
    }
    out += "<p>" + escape_html(passage.text) + "</p></section>";
  }
  return out + "</div>";
}

std::string render_html_page(const MeetingDetail& view) {
  std::string title = escape_html(view.title);
  std::string out;
  // Room for the embedded assets and for text that grows when escaped. It only saves
  // reallocations; a longer page still fits.
  out.reserve(4'000'000 + view.notes.size() * 2 + view.transcript.size() * 2);
  out += kPageHead;
  out += title;
  out += kFontFaceStart;
  out += encode_base64(export_page_font());
  out += kPaperStart;
  out += encode_base64(export_paper_png());
  out += kStyleRest;
  out += title;
  out += "</h1><p class=\"meta\">" + escape_html(view.created_at) + " &nbsp; / &nbsp; " +
         export_minutes(view.duration_seconds) + " min" +
         "</p>\n<h2 class=\"section-title\">Notes</h2><p class=\"notice\">" + std::string(kExportNotesNotice) +
         "</p><div class=\"notes\">";
  out += notes_html(view.notes);
  out += "</div>\n<h2 class=\"section-title\">Transcript</h2>";
  out += render_transcript_html(view.transcript);
  out += "</main></body></html>";
  return out;
}

}  // namespace murmlet
