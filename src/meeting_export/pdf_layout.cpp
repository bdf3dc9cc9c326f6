/*
 * Turns a PdfDocument into the bytes of a PDF held in memory. A caller makes a font set, loads
 * faces into it and passes it with the document to render_pdf, which sets up a cairo PDF surface
 * and a Pango context bound to those faces. The elements then go in order through a Flow, which
 * tracks one vertical position on the current page, measures text with Pango before drawing it,
 * and turns the page when the next line or table row would cross the bottom margin. Images are
 * converted to cairo surfaces beforehand and shared by pointer between pages. Layout failures come
 * back as a PdfFailure, which tells an impossible table row from other trouble.
 */
#include "meeting_export/pdf_layout.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cairo-pdf.h>
#include <cmath>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <utility>

#include "platform/memory_file.h"

namespace murmlet {

// Owns one reference to the surface, so the struct is shared through PdfImage; a plain copy of it
// would release the same reference twice.
struct PdfImageData {
  cairo_surface_t* surface = nullptr;
  // Pixels per inch on the page: at 72 a pixel is one point wide, at 144 half a point.
  double dpi = 72;
  ~PdfImageData() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// Owns the configuration. The family names are filled in by load_pdf_face and are how
// Flow::font_for asks Pango for a loaded face.
struct PdfFontsData {
  FcConfig* config = nullptr;
  std::string regular_family;
  std::string bold_family;
  ~PdfFontsData() {
    if (config) FcConfigDestroy(config);
  }
};

namespace {

// Counts calls of load_pdf_face, including those that fail. It orders no other memory, so relaxed
// access is enough.
std::atomic<std::uint64_t> face_loads{0};

// Pango shapes with HarfBuzz, which opens a face by the file name fontconfig gives, and cairo keeps
// the faces it has opened in a process-wide cache keyed by that name. A face therefore needs a path
// that names the same bytes for as long as the process runs: each distinct face gets one memory
// file, kept open to the end of the process and shared by every export.
Result<std::string> face_path(std::string_view ttf) {
  static std::mutex mutex;
  // Keyed by size and hash. Different faces may share a key, so the vector under it keeps the full
  // bytes and a comparison decides. Entries are not removed, which keeps the descriptors open.
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::pair<std::string, platform::UniqueFd>>> files;
  std::lock_guard lock(mutex);
  auto& same_key = files[{ttf.size(), std::hash<std::string_view>{}(ttf)}];
  for (const auto& [bytes, file] : same_key) {
    if (bytes == ttf) return platform::descriptor_path(file).string();
  }
  // Made while the lock is held, so two exports that meet a new face at once end up with one file.
  // On failure nothing is stored and the next call tries again.
  auto file = platform::create_memory_file("murmlet-pdf-face", ttf);
  if (!file) return fail(fmt::format("a memory file for it could not be made: {}", platform::error_text(file.error())));
  // The path is read before the descriptor moves into the map.
  std::string path = platform::descriptor_path(*file).string();
  same_key.emplace_back(std::string(ttf), std::move(*file));
  return path;
}

PdfFailure render_failure(std::string message) { return {PdfFailureKind::Render, std::move(message)}; }

// Deleter for GObject types: it drops one reference, so an object that Pango still holds lives on.
struct PangoObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using PangoPtr = std::unique_ptr<T, PangoObject>;

// cairo's write callback, with the output string as closure. An exception must not pass through
// cairo's C code, so running out of memory becomes a status, which render_pdf finds when it checks
// the surface after finishing it.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
}

// One line of a laid-out paragraph: where it starts across the width, its ascent and logical
// height from Pango, and the height of its line box in the flow.
struct LineBox {
  // Borrowed from the paragraph's layout, so it is valid just as long as that layout lives
  // unchanged.
  PangoLayoutLine* line = nullptr;
  double x_pt = 0;
  double ascent_pt = 0;
  double text_height_pt = 0;
  double box_height_pt = 0;
};

// Keeps the layout beside the line pointers taken from it. Moving the struct leaves them valid,
// because the PangoLayout itself stays where it is.
struct LaidOutParagraph {
  PangoPtr<PangoLayout> layout;
  std::vector<LineBox> lines;

  // The sum of the line boxes without any padding; the table code adds its cell padding itself.
  double height_pt() const {
    double total = 0;
    for (const LineBox& line : lines) total += line.box_height_pt;
    return total;
  }
};

// Holds the drawing position between elements. The document, fonts, cairo context and Pango
// context are borrowed and must outlive it. After an error the caller is expected to stop, as part
// of the element may already be drawn.
class Flow {
 public:
  Flow(const PdfDocument& document, const PdfFonts& fonts, cairo_t* cr, PangoContext* context)
      : document_(document), fonts_(fonts), cr_(cr), context_(context) {}

  // Picks the place_item overload for the element's type, so a new alternative in PdfElement needs
  // an overload to compile. Content and page headers both come through here, which makes it
  // re-entrant: placing content can open a page, which places that page's header.
  std::expected<void, PdfFailure> place(const PdfElement& element) {
    return std::visit([this](const auto& item) { return place_item(item); }, element);
  }

  int pages() const { return page_; }

 private:
  double area_width() const { return document_.page_width_pt - 2 * document_.margin_pt; }
  // The lowest y that content may reach, counted down from the top of the page. With the default
  // sizes it is 297 - 20 = 277 mm, about 785.2 pt.
  double bottom() const { return document_.page_height_pt - document_.margin_pt; }
  double default_line_pt() const { return document_.default_size_pt * document_.line_spacing; }

  std::expected<void, PdfFailure> start_page() {
    // Emits the page being left. The last page has no successor, so render_pdf emits it.
    if (page_ > 0) cairo_show_page(cr_);
    // Counted before the header is placed: the header's elements call ensure_page, which would
    // start the page again if the number were still 0.
    ++page_;
    PdfPageDecoration decoration = document_.decorator ? document_.decorator(page_) : PdfPageDecoration{};
    // Drawn before the header and content because cairo paints later drawing over earlier.
    if (decoration.background) draw_background(*decoration.background);
    y_ = document_.margin_pt;
    in_header_ = true;
    for (const PdfElement& element : decoration.header) {
      if (auto placed = place(element); !placed) {
        in_header_ = false;
        return placed;
      }
    }
    in_header_ = false;
    // Content starts below the header, so this differs from the margin when there is one. It is
    // used to report the height of the text area.
    page_top_ = y_;
    return {};
  }

  void draw_background(const PdfImageData& image) {
    // Points per pixel. An image 300 pixels wide at 144 dpi gives 0.5 and a tile of 150 pt, so an
    // A4 page of about 595 pt takes four columns, at 0, 150, 300 and 450. make_pdf_image refuses
    // empty images and a dpi that is not positive, so the loops below advance.
    double scale = 72.0 / image.dpi;
    double tile_width = cairo_image_surface_get_width(image.surface) * scale;
    double tile_height = cairo_image_surface_get_height(image.surface) * scale;
    for (double x = 0; x < document_.page_width_pt; x += tile_width) {
      for (double y = 0; y < document_.page_height_pt; y += tile_height) {
        cairo_save(cr_);
        // The clip is set in page coordinates, before the translation, and cuts the last tiles at
        // the page edge. The save and restore around it keep one tile's offset and scale from
        // adding to the next.
        cairo_rectangle(cr_, 0, 0, document_.page_width_pt, document_.page_height_pt);
        cairo_clip(cr_);
        cairo_translate(cr_, x, y);
        cairo_scale(cr_, scale, scale);
        cairo_set_source_surface(cr_, image.surface, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
      }
    }
  }

  // Makes sure a page is open; the first element opens the first page.
  std::expected<void, PdfFailure> ensure_page() {
    if (page_ == 0) return start_page();
    return {};
  }

  // The next page, unless the element being placed is part of a page's header, which has to fit
  // the page it decorates.
  std::expected<void, PdfFailure> next_page(std::string_view what) {
    // Without this stop, a header too tall for its page would start another page with the same
    // problem, and so on without end.
    if (in_header_)
      return std::unexpected(render_failure(fmt::format("the page header {} does not fit on a page", what)));
    return start_page();
  }

  // The caller frees the result.
  PangoFontDescription* font_for(const PdfTextStyle& style) const {
    PangoFontDescription* font = pango_font_description_new();
    bool bold = style.weight == PdfWeight::Bold;
    pango_font_description_set_family(font, (bold ? fonts_->bold_family : fonts_->regular_family).c_str());
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is not scaled by the context's resolution. It is in Pango units, 1024 to
    // the point, so 11 pt becomes 11264.
    pango_font_description_set_absolute_size(font, style.size_pt * PANGO_SCALE);
    return font;
  }

  // Joins the runs into one text, so that lines break across run borders, and styles each run
  // through attributes on its range. It measures without drawing, which lets a table know a row's
  // height before choosing its page.
  LaidOutParagraph lay_out(const PdfParagraph& paragraph, double width_pt) const {
    LaidOutParagraph result{PangoPtr<PangoLayout>(pango_layout_new(context_)), {}};
    PangoLayout* layout = result.layout.get();
    std::string text;
    PangoAttrList* attributes = pango_attr_list_new();
    double largest_pt = 0;
    for (const PdfRun& run : paragraph.runs) {
      // Attribute ranges are byte offsets into the UTF-8 text, not character counts: the runs "ab"
      // and "é" get 0 to 2 and 2 to 4.
      auto start = static_cast<guint>(text.size());
      text += run.text;
      auto end = static_cast<guint>(text.size());
      largest_pt = std::max(largest_pt, run.style.size_pt);
      PangoFontDescription* font = font_for(run.style);
      // The attribute keeps its own copy of the description, so the original can be freed at once.
      PangoAttribute* font_attribute = pango_attr_font_desc_new(font);
      pango_font_description_free(font);
      auto channel = [](double value) {
        // Pango wants 16-bit channels: 0.5 becomes 32768, and values outside 0 to 1 are clamped.
        return static_cast<guint16>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
      };
      PangoAttribute* colour = pango_attr_foreground_new(channel(run.style.color.red), channel(run.style.color.green),
                                                         channel(run.style.color.blue));
      for (PangoAttribute* attribute : {font_attribute, colour}) {
        attribute->start_index = start;
        attribute->end_index = end;
        // The list takes ownership of the attribute.
        pango_attr_list_insert(attributes, attribute);
      }
    }
    // An empty paragraph (an empty table cell) is one line of its style.
    PdfTextStyle base =
        paragraph.runs.empty() ? PdfTextStyle{.size_pt = document_.default_size_pt} : paragraph.runs.front().style;
    // Without runs nothing has raised the largest size, so the line height comes from the base
    // style.
    if (largest_pt == 0) largest_pt = base.size_pt;
    PangoFontDescription* base_font = font_for(base);
    pango_layout_set_font_description(layout, base_font);
    pango_font_description_free(base_font);
    // Wide padding can leave a width of zero or less, and Pango reads -1 as no wrapping at all;
    // the floor of 1 pt keeps wrapping on.
    pango_layout_set_width(layout, static_cast<int>(std::floor(std::max(width_pt, 1.0) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, paragraph.align == PdfAlign::Right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // The layout takes its own reference to the list, so ours is dropped next.
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);

    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    // A layout has at least one line even for empty text, so the body can run before the first
    // test.
    do {
      PangoRectangle placed;
      // These extents are relative to the layout and so include the shift of right alignment; the
      // line's own extents below are relative to its baseline, where y is minus the ascent.
      pango_layout_iter_get_line_extents(iter, nullptr, &placed);
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle own;
      pango_layout_line_get_extents(line, nullptr, &own);
      double text_height = static_cast<double>(own.height) / PANGO_SCALE;
      // The box uses the largest size in the whole paragraph, so its lines are evenly spaced. At
      // 11 pt and a spacing of 1.35 it is 14.85 pt, but a line whose logical height is 16 pt gets
      // 16.
      result.lines.push_back(LineBox{line, static_cast<double>(placed.x) / PANGO_SCALE,
                                     static_cast<double>(-own.y) / PANGO_SCALE, text_height,
                                     std::max(largest_pt * document_.line_spacing, text_height)});
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return result;
  }

  void draw_line(const LineBox& line, double left_pt, double top_pt) const {
    // Half of the box's spare height goes above the text. With top 100, box 14.85, text 13.85 and
    // ascent 10 the baseline is at 100 + 0.5 + 10 = 110.5.
    double baseline = top_pt + (line.box_height_pt - line.text_height_pt) / 2 + line.ascent_pt;
    cairo_move_to(cr_, left_pt + line.x_pt, baseline);
    pango_cairo_show_layout_line(cr_, line.line);
  }

  std::expected<void, PdfFailure> place_item(const PdfParagraph& paragraph) {
    if (auto opened = ensure_page(); !opened) return opened;
    const PdfPadding& padding = paragraph.padding;
    double left = document_.margin_pt + padding.left_pt;
    LaidOutParagraph laid_out = lay_out(paragraph, area_width() - padding.left_pt - padding.right_pt);
    // Applied once, before the first line. When a page is turned, y_ restarts below the new
    // header, so the lines that continue there get no top padding.
    y_ += padding.top_pt;
    for (const LineBox& line : laid_out.lines) {
      if (y_ + line.box_height_pt > bottom()) {
        if (auto turned = next_page("text"); !turned) return turned;
        // Tested again on the fresh page: a line that does not fit there would fit on no later
        // page either.
        if (y_ + line.box_height_pt > bottom()) {
          return std::unexpected(render_failure(
              fmt::format("a line of text {:.1f} pt high does not fit on an empty page", line.box_height_pt)));
        }
      }
      draw_line(line, left, y_);
      y_ += line.box_height_pt;
    }
    // Held at the bottom margin, so padding that does not fit is dropped rather than carried to
    // the next page.
    y_ = std::min(y_ + padding.bottom_pt, bottom());
    return {};
  }

  std::expected<void, PdfFailure> place_item(const PdfBreak& gap) {
    if (auto opened = ensure_page(); !opened) return opened;
    // With y_ at 780 and the bottom at 785.2, a break of one 14.85 pt line moves y_ to 785.2 and
    // the rest is lost.
    y_ = std::min(y_ + gap.lines * default_line_pt(), bottom());
    return {};
  }

  std::expected<void, PdfFailure> place_item(const PdfTable& table) {
    // A table without rows returns before a page is opened.
    if (table.rows.empty()) return {};
    if (auto opened = ensure_page(); !opened) return opened;
    double column_width = area_width() / static_cast<double>(table.columns);
    double padding = table.cell_padding_pt;
    for (const auto& row : table.rows) {
      // Tested here as well as in add_pdf_table_row, since rows is a public field that can be
      // filled directly. Earlier rows are already drawn when this fails.
      if (row.size() != table.columns) {
        return std::unexpected(PdfFailure{PdfFailureKind::TableRow,
                                          fmt::format("a row has {} cells for {} columns", row.size(), table.columns)});
      }
      std::vector<LaidOutParagraph> cells;
      double row_height = 0;
      for (const PdfParagraph& cell : row) {
        cells.push_back(lay_out(cell, column_width - 2 * padding));
        // The tallest cell sets the height of the row, so the row is laid out in full before
        // anything of it is drawn.
        row_height = std::max(row_height, cells.back().height_pt() + 2 * padding);
      }
      if (y_ + row_height > bottom()) {
        if (auto turned = next_page("table"); !turned) return turned;
        if (y_ + row_height > bottom()) {
          return std::unexpected(
              PdfFailure{PdfFailureKind::TableRow,
                         fmt::format("a row is {:.1f} pt high, more than the {:.1f} pt of a page's text area",
                                     row_height, bottom() - page_top_)});
        }
      }
      for (std::size_t column = 0; column < cells.size(); ++column) {
        double cell_left = document_.margin_pt + static_cast<double>(column) * column_width;
        // Text starts at the top of its cell; shorter cells leave their spare room below.
        double line_top = y_ + padding;
        for (const LineBox& line : cells[column].lines) {
          draw_line(line, cell_left + padding, line_top);
          line_top += line.box_height_pt;
        }
        // Each cell strokes its own rectangle, so neighbours draw their common edge on the same
        // line. The save and restore keep the frame's colour and width out of later drawing.
        cairo_save(cr_);
        cairo_set_source_rgb(cr_, table.frame_color.red, table.frame_color.green, table.frame_color.blue);
        cairo_set_line_width(cr_, table.frame_width_pt);
        cairo_rectangle(cr_, cell_left, y_, column_width, row_height);
        cairo_stroke(cr_);
        cairo_restore(cr_);
      }
      y_ += row_height;
    }
    return {};
  }

  const PdfDocument& document_;
  const PdfFonts& fonts_;
  cairo_t* cr_;
  PangoContext* context_;
  // The number of the open page, 0 until the first element opens one.
  int page_ = 0;
  // Distance from the top of the page to where the next element goes.
  double y_ = 0;
  double page_top_ = 0;
  // True while a page's header is being placed; next_page then reports a failure instead of
  // turning the page.
  bool in_header_ = false;
};

}  // namespace

// A row of the wrong length is refused and leaves the table as it was.
Result<void> add_pdf_table_row(PdfTable& table, std::vector<PdfParagraph> cells) {
  if (cells.size() != table.columns) {
    return fail(fmt::format("a row has {} cells for {} columns", cells.size(), table.columns));
  }
  table.rows.push_back(std::move(cells));
  return ok();
}

Result<PdfImage> make_pdf_image(std::uint32_t width, std::uint32_t height, std::string_view rgba, double dpi) {
  // The product is taken in size_t, so it does not wrap at 32 bits where size_t is wider. A 2 × 3
  // image needs 24 bytes. Writing the test as !(dpi > 0) also refuses NaN.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4 || !(dpi > 0)) {
    return fail(fmt::format("{} bytes are no image of {} × {} pixels at {} dpi", rgba.size(), width, height, dpi));
  }
  auto image = std::make_shared<PdfImageData>();
  image->dpi = dpi;
  image->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(image->surface) != CAIRO_STATUS_SUCCESS) {
    return fail(cairo_status_to_string(cairo_surface_status(image->surface)));
  }
  // cairo requires a flush before its pixels are written directly, and mark_dirty afterwards so
  // that it notices the change.
  cairo_surface_flush(image->surface);
  unsigned char* target = cairo_image_surface_get_data(image->surface);
  int stride = cairo_image_surface_get_stride(image->surface);
  for (std::uint32_t row = 0; row < height; ++row) {
    // cairo may pad its rows, so the target advances by the stride while the source rows are
    // packed at four bytes a pixel.
    auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::ptrdiff_t>(row) * stride);
    const auto* in = reinterpret_cast<const unsigned char*>(rgba.data()) + std::size_t{row} * width * 4;
    for (std::uint32_t column = 0; column < width; ++column, in += 4) {
      // RGB24 is a 32-bit word in native byte order with the top byte unused: red 0x12, green 0x34
      // and blue 0x56 become 0x00123456. The source's alpha byte is skipped.
      out[column] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    }
  }
  cairo_surface_mark_dirty(image->surface);
  return PdfImage(std::move(image));
}

Result<PdfFonts> make_pdf_fonts() {
  auto fonts = std::make_shared<PdfFontsData>();
  // An empty configuration: no configuration file, no font folder and no rule is read, so the
  // faces loaded below are the only ones Pango can choose from.
  fonts->config = FcConfigCreate();
  if (!fonts->config) return fail("fontconfig could not make a configuration");
  return fonts;
}

// Finds the added face by comparing the configuration's font set before and after: the new face is
// the one at the old count. The same font set must not be loaded from two threads at once, as
// nothing here locks it.
Result<void> load_pdf_face(const PdfFonts& fonts, std::string_view ttf, PdfWeight weight) {
  face_loads.fetch_add(1, std::memory_order_relaxed);
  std::string path = MURMLET_TRY(face_path(ttf));
  // Null until a first face has been added, which counts as zero.
  FcFontSet* before = FcConfigGetFonts(fonts->config, FcSetApplication);
  int count = before ? before->nfont : 0;
  if (!FcConfigAppFontAddFile(fonts->config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return fail("fontconfig could not read the face");
  }
  FcFontSet* after = FcConfigGetFonts(fonts->config, FcSetApplication);
  // A file that holds several faces adds more than one entry and is refused here.
  if (!after || after->nfont != count + 1) return fail("the data is not one font face");
  FcChar8* family = nullptr;
  if (FcPatternGetString(after->fonts[count], FC_FAMILY, 0, &family) != FcResultMatch || !family) {
    return fail("the face has no family name");
  }
  (weight == PdfWeight::Bold ? fonts->bold_family : fonts->regular_family) = reinterpret_cast<const char*>(family);
  return ok();
}

std::uint64_t pdf_face_loads() { return face_loads.load(std::memory_order_relaxed); }

std::expected<RenderedPdf, PdfFailure> render_pdf(const PdfDocument& document, const PdfFonts& fonts) {
  RenderedPdf rendered;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &rendered.bytes,
                                                                 document.page_width_pt, document.page_height_pt);
  // Declared after `rendered`, so it is destroyed first: on an early return, closing the surface
  // may still write into rendered.bytes.
  auto surface_guard =
      std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>(surface, cairo_surface_destroy);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(render_failure(cairo_status_to_string(cairo_surface_status(surface))));
  }
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, document.title.c_str());
  cairo_t* cr = cairo_create(surface);
  auto cr_guard = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>(cr, cairo_destroy);

  // A FreeType map is one that works through fontconfig, which the cast below relies on. It is new
  // for this call, so setting the private configuration leaves Pango's default map alone.
  PangoPtr<PangoFontMap> font_map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
  if (!font_map) return std::unexpected(render_failure("Pango has no FreeType font map"));
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map.get()), fonts->config);
  PangoPtr<PangoContext> context(pango_font_map_create_context(font_map.get()));
  // Points are the page's units; outlines and advances stay as designed, unhinted and unrounded,
  // since a PDF is scaled by whatever shows it.
  pango_cairo_context_set_resolution(context.get(), 72);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context.get(), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context.get(), FALSE);

  Flow flow(document, fonts, cr, context.get());
  for (const PdfElement& element : document.content) {
    if (auto placed = flow.place(element); !placed) return std::unexpected(placed.error());
  }
  // Without content no page has been opened. A break of zero lines opens one, so the result is a
  // single page with its background and header.
  if (flow.pages() == 0) {
    if (auto placed = flow.place(PdfBreak{0}); !placed) return std::unexpected(placed.error());
  }
  rendered.pages = flow.pages();
  // Emits the last page, which start_page leaves open.
  cairo_show_page(cr);
  // A cairo context keeps its first error and ignores later drawing, so one check here covers the
  // drawing of every page.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(render_failure(cairo_status_to_string(cairo_status(cr))));
  }
  cr_guard.reset();
  // Writes the rest of the file through append_to_string, so the bytes are complete only after
  // this call. The status has to be read afterwards to catch a failed write.
  cairo_surface_finish(surface);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(render_failure(cairo_status_to_string(cairo_surface_status(surface))));
  }
  return rendered;
}

}  // namespace murmlet
