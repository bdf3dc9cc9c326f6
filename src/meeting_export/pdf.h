#pragma once
// The PDF export: the export view of a meeting as an A4 document laid out like the HTML page, on
// the paper tile of every export, with a running header, the notes and the transcript with the
// speakers set left and right. Only text the embedded serif face can draw is exported; anything
// else is sent to the HTML and text formats, which keep every character.

#include <string>
#include <string_view>

#include "base/result.h"
#include "meeting_export/pdf_layout.h"
#include "meetings/meeting_record.h"

namespace murmlet {

// The program's own assets of the PDF export: the regular and bold TrueType faces and the paper
// PNG. Tests hand in broken ones to reach the failures that the embedded ones never show.
struct PdfExportAssets {
  std::string_view regular_face;
  std::string_view bold_face;
  std::string_view paper_png;
};

PdfExportAssets embedded_pdf_assets();

// The PDF bytes of `detail`, which already carries the transcript version to export.
Result<std::string> render_meeting_pdf(const MeetingDetail& detail);
Result<std::string> render_meeting_pdf(const MeetingDetail& detail, const PdfExportAssets& assets);

// The same, with the number of pages, for the benchmark.
Result<RenderedPdf> render_meeting_pdf_document(const MeetingDetail& detail, const PdfExportAssets& assets);

// "Murmlet  /  " and the page number in the header style, then a break of one line.
std::vector<PdfElement> pdf_page_header(int page);

}  // namespace murmlet
