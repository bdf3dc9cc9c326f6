#pragma once
// A small layout engine for documents written as PDF: a vertical flow of paragraphs, breaks and
// tables on pages of one size, each page decorated first (a tiled background image and a running
// header), text shaped, measured and broken into lines by Pango on a private fontconfig that
// holds only the faces loaded into it, and the pages drawn on cairo's PDF surface into memory.
// No packaged library lays out documents, so the flow is ours; everything below it is theirs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace murmlet {

inline constexpr double kPointsPerMillimetre = 72.0 / 25.4;

// Components from 0 to 1.
struct PdfColor {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// The colour written as 0xRRGGBB.
constexpr PdfColor pdf_color(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

enum class PdfWeight { Regular, Bold };
enum class PdfAlign { Left, Right };

struct PdfTextStyle {
  double size_pt = 11;
  PdfWeight weight = PdfWeight::Regular;
  PdfColor color;
};

struct PdfRun {
  std::string text;
  PdfTextStyle style;
};

struct PdfPadding {
  double top_pt = 0;
  double right_pt = 0;
  double bottom_pt = 0;
  double left_pt = 0;
};

// Styled runs wrapped to the width left by the margins and the padding; a word longer than a
// line is broken between characters. A paragraph may continue on the next page between lines.
struct PdfParagraph {
  std::vector<PdfRun> runs;
  PdfAlign align = PdfAlign::Left;
  PdfPadding padding;
};

// A vertical gap of `lines` line heights of the document's default size. Where it reaches the
// bottom of a page the rest of it is dropped, so no page starts with a gap.
struct PdfBreak {
  double lines = 1;
};

// Columns of equal width, every cell a paragraph with `cell_padding_pt` on each side, frame lines
// around and between the cells. A row stays on one page; a row taller than a page's text area
// cannot be laid out.
struct PdfTable {
  std::size_t columns = 1;
  std::vector<std::vector<PdfParagraph>> rows;
  double cell_padding_pt = 0;
  double frame_width_pt = 0.5;
  PdfColor frame_color;
};

// Appends a row, which must have exactly one cell for each column.
Result<void> add_pdf_table_row(PdfTable& table, std::vector<PdfParagraph> cells);

using PdfElement = std::variant<PdfParagraph, PdfBreak, PdfTable>;

// An image ready to be placed: its pixels on the writer's side and its size on the page.
struct PdfImageData;
using PdfImage = std::shared_ptr<const PdfImageData>;

// An image of `width` × `height` RGBA pixels (alpha ignored), rows top to bottom, shown at `dpi`.
// The same image placed on several pages is one image object of the document.
Result<PdfImage> make_pdf_image(std::uint32_t width, std::uint32_t height, std::string_view rgba, double dpi);

// The faces that text is set in: a private font configuration holding only the faces loaded into
// it, so no face of the system stands in for a character they lack.
struct PdfFontsData;
using PdfFonts = std::shared_ptr<PdfFontsData>;

Result<PdfFonts> make_pdf_fonts();
// Adds the TrueType face `ttf` as the face of `weight`; fails when it is not a readable face.
Result<void> load_pdf_face(const PdfFonts& fonts, std::string_view ttf, PdfWeight weight);
// How many faces this process has loaded for layout, for the tests of what runs before it.
std::uint64_t pdf_face_loads();

// What a page gets before its content: the background, tiled from the page's top-left corner
// over the whole page under everything else, and the elements placed at the top of the text area.
struct PdfPageDecoration {
  PdfImage background;
  std::vector<PdfElement> header;
};
// Called for every new page with its number, counted from 1.
using PdfPageDecorator = std::function<PdfPageDecoration(int page)>;

struct PdfDocument {
  std::string title;  // the document's metadata title
  double page_width_pt = 210 * kPointsPerMillimetre;
  double page_height_pt = 297 * kPointsPerMillimetre;
  double margin_pt = 20 * kPointsPerMillimetre;
  double default_size_pt = 11;
  double line_spacing = 1.35;  // a line is this many times its largest text size high
  PdfPageDecorator decorator;
  std::vector<PdfElement> content;
};

enum class PdfFailureKind {
  TableRow,  // a table row that cannot be laid out
  Render,    // any other failure of the layout or the writer
};

struct PdfFailure {
  PdfFailureKind kind = PdfFailureKind::Render;
  std::string message;  // a clause without a full stop, to be set into a sentence
};

struct RenderedPdf {
  std::string bytes;
  int pages = 0;
};

std::expected<RenderedPdf, PdfFailure> render_pdf(const PdfDocument& document, const PdfFonts& fonts);

}  // namespace murmlet
