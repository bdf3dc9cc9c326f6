// The PDF export of a meeting at the format's limit, 512 KiB of transcript passages and notes,
// set against the same text laid out as plain Pango layouts in one style, paragraph by paragraph
// and page by page, on cairo's PDF surface in the same run. The ratio is what the export's own
// work costs beyond shaping and writing the text: the glyph check, the private font
// configuration, the paper under every page, the styles, sides and tables, and the running
// header. Also reported: the pages of each document and the export's peak resident memory.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <chrono>
#include <cstdint>
#include <pango/pangocairo.h>
#include <string>

#include "meeting_export/pdf.h"
#include "meetings/meeting_record.h"
#include "meetings/transcript_text.h"
#include "process_memory.h"

namespace {

using namespace murmlet;

constexpr std::size_t kLimitBytes = 524'288;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

MeetingDetail limit_meeting() {
  MeetingDetail detail;
  detail.id = "long";
  detail.title = "Quarterly planning & review #4";
  detail.created_at = "2026-01-05T09:30:00Z";
  detail.duration_seconds = 7'200;
  std::string notes;
  for (int section = 0; notes.size() < 112 * 1024; ++section) {
    notes += "## Topic " + std::to_string(section) +
             "\n\n- **Decision**: ship the draft after review\n"
             "  - owner: Ana and Sam\n- [x] booked\n\n| Item | Owner |\n|---|---|\n| budget | Sam |\n\n"
             "The budget stays as planned until the next review of the numbers.\n\n";
  }
  std::string transcript;
  for (int second = 0;; second += 3) {
    std::string passage = std::string(transcript.empty() ? "" : "\n\n") + "[" + format_timecode(second) + "] " +
                          (second % 2 == 0 ? "Me" : "Other speakers") +
                          ": We looked at the numbers for the north region and agreed the plan needs another "
                          "week, then a review with the team, maybe on Friday.";
    if (notes.size() + transcript.size() + passage.size() > kLimitBytes) break;
    transcript += passage;
  }
  detail.notes = std::move(notes);
  detail.transcript = std::move(transcript);
  return detail;
}

cairo_status_t count_bytes(void* closure, const unsigned char*, unsigned int length) {
  *static_cast<std::size_t*>(closure) += length;
  return CAIRO_STATUS_SUCCESS;
}

// The same text with no engine: one 11 pt layout per line of text, wrapped to the A4 text width,
// its lines placed down the page and onto a new one when the page is full.
int plain_pango_pages(const MeetingDetail& detail, std::size_t& bytes) {
  const double width = 595.28, height = 841.89, margin = 56.69;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(count_bytes, &bytes, width, height);
  cairo_t* cr = cairo_create(surface);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Serif 11");
  int pages = 1;
  double y = margin;
  std::string text = detail.title + "\n" + detail.created_at + "\n" + detail.notes + "\n" + detail.transcript;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>((width - 2 * margin) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, text.data() + start, static_cast<int>(end - start));
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
      const double line_height = 11 * 1.35;
      if (y + line_height > height - margin) {
        cairo_show_page(cr);
        ++pages;
        y = margin;
      }
      cairo_move_to(cr, margin, y + 11);
      pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
      y += line_height;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    g_object_unref(layout);
    start = end + 1;
  }
  pango_font_description_free(font);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return pages;
}

void BM_MeetingPdfAgainstPlainPangoLayouts(benchmark::State& state) {
  MeetingDetail detail = limit_meeting();
  double export_seconds = 0;
  double plain_seconds = 0;
  int export_pages = 0;
  int plain_pages = 0;
  std::size_t export_bytes = 0;
  std::size_t plain_bytes = 0;
  long peak_growth_kib = 0;
  for (auto _ : state) {
    bench::reset_peak_resident();
    long before = bench::status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    auto rendered = render_meeting_pdf_document(detail, embedded_pdf_assets());
    export_seconds += seconds_since(start);
    peak_growth_kib = std::max(peak_growth_kib, bench::status_kib("VmHWM:") - before);
    if (!rendered) return state.SkipWithError(rendered.error().message.c_str());
    export_pages = rendered->pages;
    export_bytes = rendered->bytes.size();
    state.PauseTiming();
    plain_bytes = 0;
    auto plain_start = std::chrono::steady_clock::now();
    plain_pages = plain_pango_pages(detail, plain_bytes);
    plain_seconds += seconds_since(plain_start);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["text_KiB"] = static_cast<double>(detail.notes.size() + detail.transcript.size()) / 1024;
  state.counters["export_s"] = export_seconds / iterations;
  state.counters["plain_pango_s"] = plain_seconds / iterations;
  state.counters["export_per_plain_pango"] = export_seconds / plain_seconds;
  state.counters["export_pages"] = export_pages;
  state.counters["plain_pages"] = plain_pages;
  state.counters["export_MiB"] = static_cast<double>(export_bytes) / (1 << 20);
  state.counters["plain_MiB"] = static_cast<double>(plain_bytes) / (1 << 20);
  state.counters["export_peak_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024;
}
BENCHMARK(BM_MeetingPdfAgainstPlainPangoLayouts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
