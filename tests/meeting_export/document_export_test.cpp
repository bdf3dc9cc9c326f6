/*
 * Runs whole exports of a stored meeting as text, markdown and html and compares the files on disk
 * with golden files or with the exact error message. Most tests build a fixture, save a record
 * through the store, run the export by meeting id and read the result back, so the record goes
 * through storage before it is rendered. The later tables call the steps behind an export
 * directly: placing gap markers in the transcript, laying out passages, and rounding the duration.
 * The golden meeting from the fixture header is the common starting point, and a test changes only
 * the fields it is about.
 */
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/base64.h"
#include "meeting_export/document_fixture.h"
#include "meeting_export/export.h"
#include "meeting_export/html_page.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The messages are spelled out here in full and compared whole, so a change of wording fails these
// tests just as a change of logic does.
constexpr std::string_view kChooseVersion = "Choose the cleaned or recognized transcript.";
constexpr std::string_view kCleanFirst = "Clean this meeting before exporting its cleaned transcript.";
constexpr std::string_view kChooseFormat = "Choose text, markdown, html, or pdf export.";
constexpr std::string_view kInsideData = "Choose an export destination outside the app data directory.";
constexpr std::string_view kOriginalMedia =
    "The export destination is original meeting media. Choose a different filename.";

// A data folder with its meetings and migrations folders, and the user's folder beside it.
struct DocumentExportFixture {
  // Declared first because data and outside are built from it, and members are initialised in the
  // order of their declaration.
  TempDir temp;
  fs::path data = temp / "data";
  fs::path outside = temp / "outside";
  MeetingLibraryContext meetings;

  // The user's folder is a sibling of data, so a path in it is not under the app data directory
  // and a plain export to it is allowed.
  DocumentExportFixture() {
    fs::create_directories(data / "meetings");
    fs::create_directories(data / "migrations");
    fs::create_directories(outside);
    meetings.store = make_data_store(data);
  }
  // ASSERT_EQ needs a void function and leaves only that function, so after a failed save the
  // calling test still runs on with nothing stored.
  void save(const MeetingRecord& record) const { ASSERT_EQ(error_of(write_meeting_record(meetings, record)), ""); }
  // Leaving out the version passes an empty optional, which the export takes as the recognized
  // transcript.
  Result<void> run(std::string_view id, const fs::path& path, std::string_view format,
                   std::optional<std::string_view> version = std::nullopt) const {
    return run_meeting_export(meetings, id, path.string(), format, version);
  }
};

fs::path golden(std::string_view name) { return fs::path(MURMLET_EXPORT_GOLDEN_DIR) / name; }

// The page with its two embedded assets replaced by markers, after checking that each is there
// in full as base64.
std::string page_without_assets(std::string page) {
  // Only the first occurrence of each asset is replaced. A second copy would stay in the returned
  // text and show up when it is compared with the golden page.
  for (auto [asset, marker] :
       {std::pair{export_page_font(), "EMBEDDED-PAGE-FONT"}, std::pair{export_paper_png(), "EMBEDDED-PAPER"}}) {
    std::string encoded = encode_base64(asset);
    std::size_t at = page.find(encoded);
    EXPECT_NE(at, std::string::npos) << marker << " is not on the page";
    // The expectation above does not end the function, so this guard is needed: replace would
    // throw std::out_of_range for npos.
    if (at != std::string::npos) page.replace(at, encoded.size(), marker);
  }
  return page;
}

TEST(MeetingDocumentExport, WritesTheGoldenDocumentOfEachFormat) {
  DocumentExportFixture f;
  f.save(testing::golden_meeting());
  // Each file name is used twice, for the export in the user's folder and for the golden file it
  // must equal.
  for (auto [format, file] :
       {std::pair{"text", "meeting.txt"}, std::pair{"markdown", "meeting.md"}, std::pair{"html", "meeting.html"}}) {
    fs::path out = f.outside / file;
    ASSERT_EQ(error_of(f.run("golden", out, format)), "") << format;
    std::string written = read_file(out);
    // The pair holds const char pointers, so the format is wrapped in a string_view to compare its
    // characters and not two addresses.
    if (std::string_view(format) == "html") written = page_without_assets(written);
    EXPECT_EQ(written, read_file(golden(file))) << format;
  }
}

TEST(MeetingDocumentExport, EmbedsAVariableWoff2FontAndASeamlessPaperTile) {
  std::string_view font = export_page_font();
  // The size is asserted before the first bytes are looked at, so an empty asset ends the test
  // here.
  ASSERT_GE(font.size(), 4u);
  EXPECT_EQ(font.substr(0, 4), "wOF2");
  std::string_view png = export_paper_png();
  ASSERT_GE(png.size(), 26u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Reads four bytes, highest first, as PNG stores its numbers. The casts to unsigned char matter
  // where char is signed: 1254 is 00 00 04 E6, and E6 would otherwise be extended to a negative
  // number and spoil the sum.
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  // The width follows 8 bytes of signature, 4 of chunk length and 4 of chunk type, so it starts at
  // offset 16, with the height at 20.
  EXPECT_EQ(be32(16), 1254u);
  EXPECT_EQ(be32(20), 1254u);
  // Bit depth and colour type are bytes 24 and 25 of the header, which is why at least 26 bytes
  // were required above.
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 2) << "colour type RGB";
}

// One row of the failure table: how the stored meeting differs from the golden one, where the
// export goes, how it is asked for, and the message that must come back.
struct FailureCase {
  std::string name;
  std::function<void(MeetingRecord&)> change;  // the meeting as stored
  // Called after the record is saved and given the case's own fixture, so it can create links in
  // the folders before it returns a path.
  std::function<fs::path(const DocumentExportFixture&)> destination;
  std::string format;
  std::optional<std::string> version;
  std::string expected;  // empty: the export succeeds
};

// Several rows hold two faults at once, and the expected message names the one found first. Format
// "txt" with version "raw" must report the version, while format "md" with a destination in the
// data folder must report the destination. So the version is checked before the destination, and
// the destination before the format.
TEST(MeetingDocumentExport, ChecksInTheOrderThatDecidesWhichFailureIsTold) {
  auto outside = [](const DocumentExportFixture& f) { return f.outside / "out.txt"; };
  auto in_data = [](const DocumentExportFixture& f) { return f.data / "out.txt"; };
  auto nothing = [](MeetingRecord&) {};
  const std::vector<FailureCase> cases = {
      {"absent version means recognized", nothing, outside, "text", std::nullopt, ""},
      {"recognized", nothing, outside, "markdown", "recognized", ""},
      {"a capital C", nothing, outside, "text", "Cleaned", std::string(kChooseVersion)},
      {"cleaned without a cleaned transcript", nothing, outside, "text", "cleaned", std::string(kCleanFirst)},
      {"cleaned, empty but present", [](MeetingRecord& r) { r.detail.cleaned_transcript = ""; }, outside, "text",
       "cleaned", ""},
      {"a bad version before a bad format", nothing, outside, "txt", "raw", std::string(kChooseVersion)},
      {"a bad version before a bad destination", nothing, in_data, "text", "raw", std::string(kChooseVersion)},
      {"a bad format after the destination checks", nothing, in_data, "md", std::nullopt, std::string(kInsideData)},
      {"md is no format word", nothing, outside, "md", std::nullopt, std::string(kChooseFormat)},
      {"txt is no format word", nothing, outside, "txt", std::nullopt, std::string(kChooseFormat)},
      {"wav ignores the version and goes to the audio copy", nothing, outside, "wav", "raw",
       "This meeting has no saved audio for the selected source."},
      {"an empty destination", nothing, [](const DocumentExportFixture&) { return fs::path(); }, "text", std::nullopt,
       "Choose an export destination."},
      {"the root as destination", nothing, [](const DocumentExportFixture&) { return fs::path("/"); }, "text",
       std::nullopt, "Choose an export destination."},
      {"a data folder reached through a link", nothing,
       [](const DocumentExportFixture& f) {
         // The path is spelled as one in the user's folder but leads into data/meetings, so
         // comparing path text alone would let it through.
         fs::create_directory_symlink(f.data / "meetings", f.outside / "library");
         return f.outside / "library" / "out.txt";
       },
       "text", std::nullopt, std::string(kInsideData)},
      {"over the media it was imported from", [](MeetingRecord& r) { r.source_media = fs::path(r.detail.notes); },
       outside, "text", std::nullopt, std::string(kOriginalMedia)},
      {"over a legacy track through a link to it",
       [](MeetingRecord& r) { r.legacy_microphone_audio = fs::path(r.detail.notes); },
       [](const DocumentExportFixture& f) {
         // The alias leads to the file recorded as original media. The expected message is the one
         // about media, not the one about linked destinations, so the media check has to come
         // first.
         fs::create_symlink(f.outside / "out.txt", f.outside / "alias.txt");
         return f.outside / "alias.txt";
       },
       "text", std::nullopt, std::string(kOriginalMedia)},
      {"a new name beside the imported media", [](MeetingRecord& r) { r.source_media = fs::path(r.detail.notes); },
       [](const DocumentExportFixture& f) { return f.outside / "other.txt"; }, "text", std::nullopt, ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new folders, so links and files made by one row cannot affect the next.
    DocumentExportFixture f;
    // The media file the meeting came from stands where the default destination is.
    write_file(f.outside / "out.txt", "original media");
    MeetingRecord record = testing::golden_meeting();
    // The change functions receive only the record and cannot see the fixture, so the notes carry
    // the path of out.txt to them. A case then copies it into source_media or
    // legacy_microphone_audio.
    record.detail.notes = (f.outside / "out.txt").string();
    c.change(record);
    f.save(record);
    // The destination is worked out only after the save, once out.txt exists for a link to point
    // at.
    fs::path destination = c.destination(f);
    auto result = f.run("golden", destination, c.format, c.version);
    EXPECT_EQ(error_of(result), c.expected);
    // A refused export must leave the file at the default destination untouched. Rows that succeed
    // are left out because most of them write to that very file.
    if (!c.expected.empty()) {
      EXPECT_EQ(read_file(f.outside / "out.txt"), "original media");
    }
  }
}

TEST(MeetingDocumentExport, ReportsAnUnknownMeetingAndADestinationWithoutAFolder) {
  DocumentExportFixture f;
  f.save(testing::golden_meeting());
  // Only the presence of an error is required here, not its wording, and the next line makes sure
  // that no file was created.
  EXPECT_NE(error_of(f.run("absent", f.outside / "a.txt", "text")), "");
  EXPECT_FALSE(fs::exists(f.outside / "a.txt"));
  // A bare file name has no folder part. Only the start of the message is compared, so the rest of
  // it may vary.
  EXPECT_TRUE(error_of(f.run("golden", "meeting.txt", "text")).starts_with("Cannot open export directory: "));
}

TEST(MeetingDocumentExport, ExportsTheCleanedTranscriptWhenAsked) {
  DocumentExportFixture f;
  MeetingRecord record = testing::golden_meeting();
  // Without outages no gap marker is added after the transcript, so the end of the file is exactly
  // the cleaned text.
  record.detail.audio_outages.clear();
  record.detail.cleaned_transcript = "Cleaned words.";
  f.save(record);
  ASSERT_EQ(error_of(f.run("golden", f.outside / "c.txt", "text", "cleaned")), "");
  EXPECT_TRUE(read_file(f.outside / "c.txt").ends_with("\n\nTRANSCRIPT\nCleaned words.\n"));
  // An empty cleaned transcript still counts as present. The document then ends with the heading's
  // line break, no text and the closing line break, rather than falling back to the recognized
  // transcript.
  record.detail.cleaned_transcript = "";
  f.save(record);
  ASSERT_EQ(error_of(f.run("golden", f.outside / "c.txt", "text", "cleaned")), "");
  EXPECT_TRUE(read_file(f.outside / "c.txt").ends_with("\n\nTRANSCRIPT\n\n"));
}

TEST(MeetingDocumentExport, AFailedWriteLeavesTheEarlierFileAsItWas) {
  DocumentExportFixture f;
  f.save(testing::golden_meeting());
  write_file(f.outside / "kept.md", "earlier export");
  // The link stands in the user's folder and leads to a file there, so neither the data folder
  // rule nor the media rule applies and the refusal comes from the link itself.
  fs::create_symlink(f.outside / "kept.md", f.outside / "link.md");
  EXPECT_EQ(error_of(f.run("golden", f.outside / "link.md", "markdown")),
            "Cannot overwrite a linked destination file.");
  EXPECT_EQ(read_file(f.outside / "kept.md"), "earlier export");
  // The refused write must not leave a file with this prefix beside the destination.
  for (const std::string& name : testing::names_in(f.outside)) EXPECT_FALSE(name.starts_with(".murmlet-")) << name;

  // An earlier export is replaced whole.
  ASSERT_EQ(error_of(f.run("golden", f.outside / "kept.md", "markdown")), "");
  EXPECT_EQ(read_file(f.outside / "kept.md"), read_file(golden("meeting.md")));
}

// A marker goes before the first passage whose time is at or after the start of the gap, and after
// the last passage if there is none. With passages at 30 and 105 seconds, a gap starting at 62
// lands between them, one at 105 still goes before the second, and one at 200 goes to the end.
TEST(ExportView, PutsEachGapBeforeThePassageItPrecedes) {
  auto outage = [](std::string source, double start, double end) {
    return AudioOutage{.source = std::move(source), .start_seconds = start, .end_seconds = end, .reason = "R"};
  };
  struct Case {
    std::string name;
    std::string transcript;
    std::vector<AudioOutage> outages;
    std::string expected;
  };
  const std::string passages = "[0:30] Me: a\n\n[1:45] Me: b";
  // A gap with equal start and end reads "around" one time instead of a range, and the source
  // "recognition" speaks of transcription where the others speak of audio. In the sorting case
  // both gaps at 70 seconds keep their input order, although the second one ends earlier. Untimed
  // passages give no place to insert at, so even a gap starting at 0 goes after them.
  const std::vector<Case> cases = {
      {"no outages", "[0:30] Me:   a", {}, "[0:30] Me:   a"},
      {"between two passages",
       passages,
       {outage("microphone", 62, 100)},
       "[0:30] Me: a\n\n[Audio missing 1:02\u20131:40] R\n\n[1:45] Me: b"},
      {"after the last passage",
       passages,
       {outage("system", 200, 210)},
       "[0:30] Me: a\n\n[1:45] Me: b\n\n[Audio missing 3:20\u20133:30] R"},
      {"at a passage's own time, before it",
       passages,
       {outage("system", 105, 106)},
       "[0:30] Me: a\n\n[Audio missing 1:45\u20131:46] R\n\n[1:45] Me: b"},
      {"ordered by start, stable among equal starts",
       passages,
       {outage("system", 70, 80), outage("recognition", 10, 10), outage("microphone", 70, 75)},
       "[Transcription missing around 0:10] R\n\n[0:30] Me: a\n\n[Audio missing 1:10\u20131:20] R\n\n"
       "[Audio missing 1:10\u20131:15] R\n\n[1:45] Me: b"},
      {"untimed passages take no markers",
       "Me: a\n\nMe: b",
       {outage("microphone", 0, 5)},
       "Me: a\n\nMe: b\n\n[Audio missing 0:00\u20130:05] R"},
      {"plain prose, then the markers",
       "Just words.",
       {outage("recording", 75, 75)},
       "Just words.\n\n[Audio missing around 1:15] R"},
      {"an empty transcript is only markers",
       "",
       {outage("recognition", 75, 75)},
       "[Transcription missing around 1:15] R"},
  };
  for (const Case& c : cases) {
    MeetingDetail detail = testing::golden_meeting().detail;
    detail.transcript = c.transcript;
    detail.audio_outages = c.outages;
    MeetingDetail view = build_export_view(detail);
    EXPECT_EQ(view.transcript, c.expected) << c.name;
    // Putting the original transcript back lets one comparison of the whole struct show that no
    // other field was changed.
    view.transcript = detail.transcript;
    EXPECT_EQ(view, detail) << c.name << ": only the transcript may differ";
  }
}

// Renders the same passages in three ways, so each row shows how a label and a timecode are
// carried over in each format.
TEST(ExportTranscript, LaysOutPassagesPerFormat) {
  struct Case {
    std::string transcript;
    std::string text;
    std::string markdown;
    std::string html;
  };
  // Prose without labels or times stays one block, which becomes a pre element in html. The label
  // "Transcript" is dropped from text and markdown but shown in html. The html class depends on
  // the speaker: "you" for Me, "other" for System audio, and "unknown" for the label Transcript or
  // no label.
  const std::vector<Case> cases = {
      {"Plain *prose* <here>", "Plain *prose* <here>", "Plain \\*prose\\* &lt;here\\>",
       "<pre>Plain *prose* &lt;here&gt;</pre>"},
      {"[0:05] Transcript: timed\n\nMe: untimed", "[0:05] timed\n\nMe: untimed", "0:05\ntimed\n\n**Me**\nuntimed",
       "<div class=\"transcript\"><section class=\"transcript-block unknown\"><header><strong>Transcript</strong>"
       "<span class=\"timecode\">0:05</span></header><p>timed</p></section><section class=\"transcript-block you\">"
       "<header><strong>Me</strong></header><p>untimed</p></section></div>"},
      {"[1:00:01] System audio: x_y\n\nno label", "[1:00:01] System audio: x_y\n\nno label",
       "**System audio** \u00b7 1:00:01\nx\\_y\n\nno label",
       "<div class=\"transcript\"><section class=\"transcript-block other\"><header><strong>System audio</strong>"
       "<span class=\"timecode\">1:00:01</span></header><p>x_y</p></section><section class=\"transcript-block "
       "unknown\"><p>no label</p></section></div>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_transcript_for_export(c.transcript, false), c.text) << c.transcript;
    EXPECT_EQ(render_transcript_for_export(c.transcript, true), c.markdown) << c.transcript;
    EXPECT_EQ(render_transcript_html(c.transcript), c.html) << c.transcript;
  }
}

// Exact halves go to the even minute: 30 seconds is 0.5 and gives 0, 90 is 1.5 and gives 2, 150 is
// 2.5 and also gives 2, and 210 is 3.5 and gives 4.
TEST(ExportHtmlPage, ShowsWholeMinutesRoundedHalfToEven) {
  for (auto [seconds, minutes] :
       {std::pair{0.0, "0"}, std::pair{29.0, "0"}, std::pair{30.0, "0"}, std::pair{31.0, "1"}, std::pair{90.0, "2"},
        std::pair{150.0, "2"}, std::pair{210.0, "4"}, std::pair{7'200.0, "120"}}) {
    MeetingDetail view = testing::golden_meeting().detail;
    view.duration_seconds = seconds;
    std::string page = *render_meeting_document(view, "html");
    // The separator before the number and the closing tag after it are part of the search, so
    // looking for 2 cannot match the end of a longer number such as 12.
    EXPECT_NE(page.find(std::string(" &nbsp; / &nbsp; ") + minutes + " min</p>"), std::string::npos) << seconds;
  }
}

}  // namespace
}  // namespace murmlet
