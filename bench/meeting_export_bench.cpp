// A meeting of two hours, with just under 2 MiB (the record's limit) of transcript passages and long notes, exported as
// text, Markdown and HTML, each set against save_file_atomically of the same number of bytes in
// the same run. The ratio is what reading the meeting, parsing the notes and laying out the
// document cost beyond the atomic write itself.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "meeting_export/export.h"
#include "meetings/meeting_record.h"
#include "meetings/transcript_text.h"
#include "platform/temp_file.h"
#include "store/store.h"

namespace {

using namespace murmlet;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct BenchLibrary {
  // The random id keeps runs that share the temporary folder apart. This initialiser runs before
  // the constructor's body, which builds its folders under it.
  fs::path root = platform::temporary_folder() / ("murmlet-export-bench-" + new_random_id());
  MeetingLibraryContext meetings;

  BenchLibrary() {
    fs::create_directories(root / "data" / "meetings");
    fs::create_directories(root / "data" / "migrations");
    fs::create_directories(root / "out");
    // The folders are created above because fs::canonical throws on a missing path.
    meetings.store = make_data_store(fs::canonical(root / "data"));
    MeetingRecord record;
    record.detail.id = "long";
    record.detail.title = "Quarterly planning & review #4";
    record.detail.created_at = "2026-01-05T09:30:00Z";
    record.detail.duration_seconds = 7'200;
    record.detail.status = "ready";
    record.detail.source = "both";
    record.detail.has_transcript = true;
    record.outages_recorded = true;
    std::string transcript;
    // The limit is 2,097,152 - 4,096 = 2,093,056 bytes. It is tested before each passage is added,
    // so the text can pass it by one passage, far less than the 4,096 bytes kept free. The time
    // steps by 3 seconds and returns from 7,197 to 0, so the timecodes run through the two hours
    // several times.
    for (int second = 0; transcript.size() < (2u << 20) - 4'096; second = (second + 3) % 7'200) {
      if (!transcript.empty()) transcript += "\n\n";
      // The step is odd and 7,200 is even, so the speakers alternate even across the wrap: 0 is
      // "Me", 3 is "Other speakers", 6 is "Me" again. The angle brackets and the ampersand are
      // characters that HTML has to escape.
      transcript += "[" + format_timecode(second) + "] " + (second % 2 == 0 ? "Me" : "Other speakers") +
                    ": We looked at the numbers for the <north> region & agreed the plan needs another week, "
                    "then a review with the team (maybe Friday).";
    }
    record.detail.transcript = std::move(transcript);
    std::string notes;
    // Each of the 400 sections holds a heading, a nested list, a ticked item, a table, entities,
    // inline HTML and a javascript: link, so the notes parser meets many kinds of markup and not
    // just plain paragraphs.
    for (int section = 0; section < 400; ++section) {
      notes += "## Topic " + std::to_string(section) + "\n\n- **Decision**: ship [the draft](https://example.com/" +
               std::to_string(section) + ") after review\n  - owner: Ana &amp; Ren&eacute;\n- [x] booked\n\n" +
               "| Item | Owner |\n|---|---|\n| budget | Sam |\n\nSee <b>this</b> and [that](javascript:x).\n\n";
    }
    record.detail.notes = std::move(notes);
    if (auto written = write_meeting_record(meetings, record); !written) {
      std::fprintf(stderr, "Cannot set up the benchmark library: %s\n", written.error().message.c_str());
    }
  }
  ~BenchLibrary() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Builds a library of its own for each format, before the loop and so outside the timing. The
// output files are not removed between iterations: from the second one on, both the export and the
// plain save write to a path that already exists.
void BM_MeetingExportAgainstAtomicSave(benchmark::State& state, std::string format) {
  BenchLibrary library;
  fs::path exported = library.root / "out" / ("meeting." + format);
  fs::path raw = library.root / "out" / ("raw." + format);
  double export_seconds = 0;
  double save_seconds = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = run_meeting_export(library.meetings, "long", exported.string(), format, std::nullopt);
    double elapsed = seconds_since(start);
    state.PauseTiming();
    if (!result) return state.SkipWithError(result.error().message.c_str());
    bytes = fs::file_size(exported);
    // The reference has to write exactly as many bytes as the export did, so its content can only
    // be made afterwards. It is filled before save_start is taken, which keeps the filling out of
    // the save's time.
    std::string same_size(bytes, 'x');
    auto save_start = std::chrono::steady_clock::now();
    auto saved = save_file_atomically(raw, same_size);
    save_seconds += seconds_since(save_start);
    if (!saved) return state.SkipWithError(saved.error().message.c_str());
    export_seconds += elapsed;
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  // Uses the size of the last exported document for all iterations, which fits because each one
  // exports the same meeting in the same format.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["document_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["export_s"] = export_seconds / iterations;
  state.counters["atomic_save_s"] = save_seconds / iterations;
  // An export of 30 ms against a save of 20 ms gives 1.5, so half a save's time went on reading,
  // parsing and layout.
  state.counters["export_per_atomic_save"] = export_seconds / save_seconds;
}
// The second argument names the variant in the report; the third is passed on as `format` and also
// becomes the file extension, here "meeting.text".
BENCHMARK_CAPTURE(BM_MeetingExportAgainstAtomicSave, text, std::string("text"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MeetingExportAgainstAtomicSave, markdown, std::string("markdown"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MeetingExportAgainstAtomicSave, html, std::string("html"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
