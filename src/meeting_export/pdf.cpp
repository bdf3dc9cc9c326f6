/*
 * Turns one meeting into a PDF. The central function takes the export view of the meeting, refuses
 * too much text or a character without a glyph, loads a regular and a bold face, and passes the
 * layout engine a flat list of paragraphs, breaks and tables, with a decorator that supplies paper
 * and header for a page number. That list is one vector which the helpers append to from top to
 * bottom: title, creation line, notes, transcript. A failure at any step ends the export with a
 * message for the user, and the render_meeting_pdf overloads only add the embedded assets or
 * reduce the result to its bytes.
 */
#include "meeting_export/pdf.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <stb_image_resize.h>

#include <fmt/format.h>
#include <memory>

#include "base/text_utf8.h"
#include "meeting_export/export.h"
#include "meeting_export/html_page.h"
#include "meeting_export/notes_markdown.h"
#include "meetings/transcript_passages.h"
#include "platform/png_image.h"

namespace murmlet {

namespace export_asset_data {
// A const at namespace scope has internal linkage by default, so the source that defines these two
// must give them external linkage as well, or the link fails.
extern const std::string_view kPdfRegularFace;
extern const std::string_view kPdfBoldFace;
}  // namespace export_asset_data

namespace {

// 512 * 1024, counted in UTF-8 bytes rather than characters, over notes and transcript together;
// the title is not counted. Text of exactly this size still passes. The number in the message
// below has to change along with it.
constexpr std::size_t kPdfTextLimitBytes = 524'288;
constexpr std::string_view kTextLimit =
    "PDF export is limited to 512 KiB of text. Export this large meeting as HTML, Markdown, or text.";
constexpr std::string_view kUnreadableFont = "The embedded PDF font could not be read.";
constexpr std::string_view kRegularFaceFailed = "Cannot load the embedded PDF font.";
constexpr std::string_view kBoldFaceFailed = "Cannot load the embedded PDF heading font.";
constexpr std::string_view kNoSavedText = "No saved text.";

// The paper tile on the page: 310 pixels at 48 dots per inch, 164.04 mm square, the size at which
// the HTML page shows its grain.
constexpr int kPaperTilePixels = 310;
constexpr double kPaperDpi = 48;
constexpr double kCellPaddingPt = 2 * kPointsPerMillimetre;
constexpr double kSidePaddingPt = 24 * kPointsPerMillimetre;

constexpr PdfColor kInk = pdf_color(0x28352c);
constexpr PdfColor kQuiet = pdf_color(0x5b6052);
constexpr PdfTextStyle kHeaderStyle{9, PdfWeight::Regular, kQuiet};
constexpr PdfTextStyle kTitleStyle{23, PdfWeight::Bold, {}};
constexpr PdfTextStyle kCreationStyle{10, PdfWeight::Regular, pdf_color(0x5a5a5a)};
constexpr PdfTextStyle kSectionStyle{15, PdfWeight::Bold, {}};
constexpr PdfTextStyle kNoticeStyle{9, PdfWeight::Regular, kQuiet};
constexpr PdfTextStyle kBodyStyle{11, PdfWeight::Regular, kInk};
constexpr PdfTextStyle kCellStyle{10, PdfWeight::Regular, {}};
constexpr PdfTextStyle kLabelStyle{11, PdfWeight::Bold, kInk};
constexpr PdfTextStyle kTimecodeStyle{9, PdfWeight::Regular, kQuiet};
constexpr PdfTextStyle kNoSavedTextStyle{11, PdfWeight::Regular, pdf_color(0x6e6e6e)};

// Levels 1 and 2 share 14 points and levels 3 to 6 share 12, so a notes heading stays below the 15
// points of the section headings.
PdfTextStyle notes_heading_style(int level) { return {level <= 2 ? 14.0 : 12.0, PdfWeight::Bold, kInk}; }

// Each tab becomes four spaces wherever it stands, with no tab stops: "a\tb" turns into six
// characters. Going byte by byte cannot split a character, as the byte of a tab never occurs
// inside a longer UTF-8 sequence.
std::string tabs_as_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

PdfParagraph paragraph_of(std::string text, PdfTextStyle style, PdfAlign align = PdfAlign::Left,
                          PdfPadding padding = {}) {
  return PdfParagraph{{PdfRun{std::move(text), style}}, align, padding};
}

// Steps 3 and 4: every character but white space must have a glyph in the regular face, looked up
// before any face is loaded for layout so that a missing one fails at once.
Result<void> check_glyph_coverage(std::string_view regular_face, const MeetingDetail& view) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail(std::string(kUnreadableFont));
  // Declared before the face guard so that it is destroyed after it. FT_Done_FreeType also frees
  // the faces still open in the library, so the opposite order would release the face twice.
  auto library_guard = std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)>(library, FT_Done_FreeType);
  FT_Face face = nullptr;
  // FreeType reads from this buffer without copying it, so the bytes behind `regular_face` must
  // outlive the face.
  if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(regular_face.data()),
                         static_cast<FT_Long>(regular_face.size()), 0, &face) != 0) {
    return fail(std::string(kUnreadableFont));
  }
  auto face_guard = std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)>(face, FT_Done_Face);
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) return fail(std::string(kUnreadableFont));
  // The fields are searched in this order and the first character without a glyph ends the export,
  // so the message names one character even if several are missing.
  for (std::string_view text : {std::string_view(view.title), std::string_view(view.created_at),
                                std::string_view(view.notes), std::string_view(view.transcript)}) {
    for (std::size_t at = 0; at < text.size();) {
      Utf8Char c = decode_utf8_char(text, at);
      at += c.length;
      // Index 0 is FreeType's answer for a character the face lacks. White space is let through
      // first because tabs and line feeds often have no glyph, and they are replaced or split on
      // before layout.
      if (is_unicode_white_space(c.value) || FT_Get_Char_Index(face, c.value) != 0) continue;
      return fail(
          fmt::format("The PDF font does not contain U+{:04X}. Export as HTML or text to preserve every character.",
                      static_cast<std::uint32_t>(c.value)));
    }
  }
  return ok();
}

// Step 7: the paper tile, decoded and resampled once per export. The tile is seamless, so the
// filter wraps around its edges instead of clamping them.
Result<PdfImage> paper_tile(std::string_view png) {
  auto decoded = platform::decode_png(png);
  if (!decoded) return fail("Cannot decode the bundled paper for PDF: " + decoded.error().message);
  // Four bytes a pixel, 310 * 310 * 4 = 384,400 in all. The resampler writes straight into this
  // string, so its size must match the dimensions and channel count passed below.
  std::string resampled(std::size_t{kPaperTilePixels} * kPaperTilePixels * 4, '\0');
  // The zero strides mean rows packed without gaps, in the source as in the result. All four
  // channels are filtered alike, none being treated as alpha, and the values are averaged as
  // stored, without gamma conversion.
  int resized = stbir_resize_uint8_generic(reinterpret_cast<const unsigned char*>(decoded->pixels.data()),
                                           static_cast<int>(decoded->width), static_cast<int>(decoded->height), 0,
                                           reinterpret_cast<unsigned char*>(resampled.data()), kPaperTilePixels,
                                           kPaperTilePixels, 0, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_WRAP,
                                           STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!resized) return fail("Cannot load the bundled paper for PDF: the image could not be resampled.");
  auto image = make_pdf_image(kPaperTilePixels, kPaperTilePixels, resampled, kPaperDpi);
  if (!image) return fail("Cannot load the bundled paper for PDF: " + image.error().message + ".");
  return *image;
}

// The parser ends the text of an HTML or code block with its last line feed, which Pango would
// set as an empty line of its own; the break after the block is the only gap it gets.
void drop_trailing_line_feeds(std::vector<PdfRun>& runs) {
  // Walks back from the last run, since the line feeds may be spread over several: "a\n" followed
  // by "\n" becomes "a" and "". It stops at the first run that keeps some text, so line feeds
  // further up stay. Emptied runs remain in the list.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    while (!run->text.empty() && run->text.back() == '\n') run->text.pop_back();
    if (!run->text.empty()) return;
  }
}

void add_notes(std::vector<PdfElement>& out, std::string_view notes) {
  for (const NotesBlock& block : notes_to_blocks(notes)) {
    if (const auto* paragraph = std::get_if<NotesParagraph>(&block)) {
      PdfTextStyle style = paragraph->heading_level > 0 ? notes_heading_style(paragraph->heading_level) : kBodyStyle;
      PdfParagraph laid_out;
      // A first-level item is set flush, its bullet or number as its first piece; each deeper
      // level is indented by four spaces.
      if (paragraph->depth >= 2) laid_out.runs.push_back(PdfRun{std::string(4 * (paragraph->depth - 1), ' '), style});
      for (const NotesPiece& piece : paragraph->pieces) {
        // Starts from the paragraph's style and changes only the weight, so a strong piece keeps
        // the size and colour of its surroundings, and in a heading, which is bold already, it
        // makes no difference.
        PdfTextStyle piece_style = style;
        if (piece.strong) piece_style.weight = PdfWeight::Bold;
        laid_out.runs.push_back(PdfRun{tabs_as_spaces(piece.text), piece_style});
      }
      drop_trailing_line_feeds(laid_out.runs);
      out.push_back(std::move(laid_out));
      out.push_back(PdfBreak{paragraph->heading_level > 0 ? 0.4 : 0.25});
      continue;
    }
    const NotesTable& table = std::get<NotesTable>(block);
    std::size_t columns = 0;
    // The widest row sets the column count, so rows of 3, 2 and 4 cells give a table of 4 columns
    // and no cell is dropped.
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    // A table without any cell adds nothing, not even the break that would follow it.
    if (columns == 0) continue;
    PdfTable laid_out{.columns = columns,
                      .rows = {},
                      .cell_padding_pt = kCellPaddingPt,
                      .frame_width_pt = 0.5,
                      .frame_color = pdf_color(0x798169)};
    for (std::size_t row_index = 0; row_index < table.rows.size(); ++row_index) {
      PdfTextStyle style = kCellStyle;
      if (row_index == 0) style.weight = PdfWeight::Bold;
      std::vector<PdfParagraph> cells;
      for (std::size_t column = 0; column < columns; ++column) {
        PdfParagraph cell;
        // Rows shorter than the widest one are filled up with empty cells here; reading
        // `table.rows` past the end of the row would be undefined behaviour.
        if (column < table.rows[row_index].size()) {
          for (const NotesPiece& piece : table.rows[row_index][column]) {
            PdfTextStyle piece_style = style;
            if (piece.strong) piece_style.weight = PdfWeight::Bold;
            cell.runs.push_back(PdfRun{tabs_as_spaces(piece.text), piece_style});
          }
        }
        // A cell with no pieces still gets one empty run, so that it carries the row's font size
        // and weight.
        if (cell.runs.empty()) cell.runs.push_back(PdfRun{"", style});
        cells.push_back(std::move(cell));
      }
      // Every row has been filled up to the column count, which the table takes as it is.
      (void)add_pdf_table_row(laid_out, std::move(cells));
    }
    out.push_back(std::move(laid_out));
    out.push_back(PdfBreak{0.5});
  }
}

// The lines of a transcript text: a blank line is a gap of `blank_lines`, any other one a
// paragraph in the transcript-line style.
void add_transcript_lines(std::vector<PdfElement>& out, std::string_view text, double blank_lines, PdfAlign align,
                          PdfPadding padding) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    // `start` may equal the size of the text, when it ends in a line feed, and substr then gives
    // an empty line. So "a\n" yields a paragraph and a gap, "a\n\nb" a paragraph, a gap and a
    // paragraph, and an empty text one gap.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (is_unicode_blank(line)) {
      out.push_back(PdfBreak{blank_lines});
    } else {
      out.push_back(paragraph_of(tabs_as_spaces(line), kBodyStyle, align, padding));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void add_transcript(std::vector<PdfElement>& out, std::string_view transcript) {
  auto passages = read_transcript_passages(transcript);
  // A transcript that cannot be read as passages is still exported in full, line by line, flush
  // left and without labels.
  if (!passages) {
    add_transcript_lines(out, transcript, 0.65, PdfAlign::Left, {});
    return;
  }
  for (const TranscriptPassage& passage : *passages) {
    PdfAlign align = PdfAlign::Left;
    PdfPadding padding;
    // The padding goes on the side opposite the alignment, so local speech keeps clear of the left
    // edge and remote speech of the right. Any other side keeps the full width.
    if (passage.side == SpeakerSide::Local) {
      align = PdfAlign::Right;
      padding.left_pt = kSidePaddingPt;
    } else if (passage.side == SpeakerSide::Remote) {
      padding.right_pt = kSidePaddingPt;
    }
    // A passage labelled "Transcript" without a timecode gets no label line, as it would only
    // repeat the section heading. With a timecode both lines are set.
    if (passage.label != "Transcript" || passage.timecode) {
      out.push_back(paragraph_of(passage.label, kLabelStyle, align, padding));
      if (passage.timecode) out.push_back(paragraph_of(*passage.timecode, kTimecodeStyle, align, padding));
      out.push_back(PdfBreak{0.25});
    }
    add_transcript_lines(out, passage.text, 0.4, align, padding);
    out.push_back(PdfBreak{0.8});
  }
}

std::vector<PdfElement> meeting_content(const MeetingDetail& view) {
  std::vector<PdfElement> out;
  out.push_back(paragraph_of(view.title, kTitleStyle));
  out.push_back(PdfBreak{0.5});
  out.push_back(
      paragraph_of(view.created_at + "  |  " + export_minutes(view.duration_seconds) + " min", kCreationStyle));
  // First pass notes, second pass transcript. Both share the gaps, the heading and the fallback
  // for blank text; the notice is printed under the notes heading even when there are no notes.
  for (bool notes : {true, false}) {
    out.push_back(PdfBreak{1.2});
    out.push_back(paragraph_of(notes ? "Notes" : "Transcript", kSectionStyle));
    out.push_back(PdfBreak{0.4});
    if (notes) {
      out.push_back(paragraph_of(std::string(kExportNotesNotice), kNoticeStyle));
      out.push_back(PdfBreak{0.5});
    }
    const std::string& text = notes ? view.notes : view.transcript;
    if (is_unicode_blank(text)) {
      out.push_back(paragraph_of(std::string(kNoSavedText), kNoSavedTextStyle));
    } else if (notes) {
      add_notes(out, text);
    } else {
      add_transcript(out, text);
    }
  }
  return out;
}

}  // namespace

PdfExportAssets embedded_pdf_assets() {
  return {export_asset_data::kPdfRegularFace, export_asset_data::kPdfBoldFace, export_paper_png()};
}

std::vector<PdfElement> pdf_page_header(int page) {
  return {paragraph_of(fmt::format("Murmlet  /  {}", page), kHeaderStyle), PdfBreak{1}};
}

Result<RenderedPdf> render_meeting_pdf_document(const MeetingDetail& detail, const PdfExportAssets& assets) {
  MeetingDetail view = build_export_view(detail);
  // Measured on the export view, which is what gets laid out, and placed first because it costs
  // nothing compared with the glyph scan, font loading and layout that follow.
  if (view.transcript.size() + view.notes.size() > kPdfTextLimitBytes) return fail(std::string(kTextLimit));
  MURMLET_TRY_VOID(check_glyph_coverage(assets.regular_face, view));
  auto fonts = make_pdf_fonts();
  if (!fonts) return fail(std::string(kRegularFaceFailed));
  if (!load_pdf_face(*fonts, assets.regular_face, PdfWeight::Regular)) return fail(std::string(kRegularFaceFailed));
  if (!load_pdf_face(*fonts, assets.bold_face, PdfWeight::Bold)) return fail(std::string(kBoldFaceFailed));

  PdfDocument document;
  document.title = view.title;
  PdfImage paper = MURMLET_TRY(paper_tile(assets.paper_png));
  // The image is captured by value, so the decorator does not depend on the local `paper`. The
  // header is built anew for each call because it contains the page number.
  document.decorator = [paper](int page) { return PdfPageDecoration{paper, pdf_page_header(page)}; };
  document.content = meeting_content(view);

  auto rendered = render_pdf(document, *fonts);
  if (rendered) return std::move(*rendered);
  // The renderer reports its own failure type, so it is turned into a message here. A table row
  // that cannot be laid out is named as such; any other failure points the user to the HTML or
  // text export.
  const PdfFailure& failure = rendered.error();
  if (failure.kind == PdfFailureKind::TableRow) return fail("Cannot lay out a notes table: " + failure.message + ".");
  return fail("Cannot render this meeting as PDF: " + failure.message +
              ". HTML or text export preserves the complete text.");
}

Result<std::string> render_meeting_pdf(const MeetingDetail& detail, const PdfExportAssets& assets) {
  RenderedPdf rendered = MURMLET_TRY(render_meeting_pdf_document(detail, assets));
  return std::move(rendered.bytes);
}

Result<std::string> render_meeting_pdf(const MeetingDetail& detail) {
  return render_meeting_pdf(detail, embedded_pdf_assets());
}

}  // namespace murmlet
