/*
 * Renders meetings to PDF and reads the result back with poppler's command line tools, so the
 * checks are about what a PDF reader finds and not about the bytes. PdfFile writes a rendered
 * meeting into its own temporary folder and runs the tools on it; words_of turns one tool's output
 * into words with positions for the layout checks. Other tests look at the returned error instead:
 * the size limit, characters the font lacks, unreadable assets and content too large for a page.
 * One test goes through the stored meeting and the export call, and the last one renders on
 * several threads at once.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meeting_export/document_fixture.h"
#include "meeting_export/export.h"
#include "meeting_export/pdf.h"
#include "meeting_export/pdf_layout.h"
#include "store/store.h"
#include "support/error_text.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::ProgramRun;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kTextLimit =
    "PDF export is limited to 512 KiB of text. Export this large meeting as HTML, Markdown, or text.";
// A point is 1/72 inch and an inch is 25.4 mm, so a millimetre is about 2.83 points. The word
// positions are in points, the layout rules in millimetres.
constexpr double kMillimetre = 72.0 / 25.4;

// Fills only the fields these tests need. The notes come before the transcript, and both are
// strings, so swapping them would compile. The default of 90 seconds is shown as "2 min".
MeetingDetail meeting(std::string title, std::string notes, std::string transcript, double duration_seconds = 90) {
  MeetingDetail detail;
  detail.id = "m";
  detail.title = std::move(title);
  detail.created_at = "2026-01-05T09:30:00Z";
  detail.duration_seconds = duration_seconds;
  detail.notes = std::move(notes);
  detail.transcript = std::move(transcript);
  return detail;
}

// The code point is passed as the hexadecimal digits the message shows, padded to at least four,
// as in "0600".
std::string glyph_error(std::string_view code_point) {
  return "The PDF font does not contain U+" + std::string(code_point) +
         ". Export as HTML or text to preserve every character.";
}

// A rendered meeting written to a file, read back with poppler's tools.
struct PdfFile {
  TempDir temp;
  fs::path path = temp / "meeting.pdf";

  // Gives a folder and a path without rendering anything, for tests that write the file
  // themselves.
  PdfFile() = default;
  // A failed render is recorded and an empty file is written in its place. The constructor does
  // not stop the test, so the tools run afterwards will report failures of their own.
  explicit PdfFile(const MeetingDetail& detail) {
    auto bytes = render_meeting_pdf(detail);
    EXPECT_EQ(error_of(bytes), "");
    write_file(path, bytes ? *bytes : std::string());
  }

  // The tools are expected in /usr/bin, and the name is also passed as the first argument, as
  // programs expect. A non-zero exit is recorded with the tool's error output, but whatever it
  // printed is still returned.
  std::string tool(const std::string& name, std::vector<std::string> arguments) const {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun run = run_program(fs::path("/usr/bin") / name, argv);
    EXPECT_EQ(run.exit_status, 0) << name << ": " << run.standard_error;
    return run.standard_output;
  }
  int pages() const {
    std::smatch match;
    std::string info = tool("pdfinfo", {path.string()});
    EXPECT_TRUE(std::regex_search(info, match, std::regex(R"(Pages:\s+(\d+))"))) << info;
    // Without a match the count is 0, so a later check for a minimum number of pages fails instead
    // of std::stoi throwing.
    return match.empty() ? 0 : std::stoi(match[1]);
  }
  // The text of page `page` with every run of white space made one space.
  std::string page_text(int page) const {
    // First and last page are the same number, which limits the output to one page, and the final
    // dash sends it to standard output.
    std::string text = tool("pdftotext", {"-f", std::to_string(page), "-l", std::to_string(page), path.string(), "-"});
    // Line breaks and the form feed that ends a page become spaces too, so wrapped text can be
    // searched as one line and a page's text ends with a space.
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
  }
};

// A word of `pdftotext -bbox`, in points from the page's top-left corner.
struct Word {
  int page = 0;
  double left = 0, top = 0, right = 0, bottom = 0;
  std::string text;
};

// Takes the tool's output in one pass. The pattern matches either the start of a page or a whole
// word, so counting the page tags on the way gives each word its page, starting at 1. The text is
// kept as the tool escapes it: an ampersand in the document would read &amp; here.
std::vector<Word> words_of(const PdfFile& pdf) {
  std::string html = pdf.tool("pdftotext", {"-bbox", pdf.path.string(), "-"});
  std::vector<Word> words;
  int page = 0;
  std::regex token(
      R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  // The iterator refers to the characters of html, which therefore has to be a named string that
  // outlives the loop.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), token); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m.str(0) == "<page ") {
      ++page;
      continue;
    }
    words.push_back(Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
  }
  return words;
}

// Returns the first exact match or null. The pointer goes into the caller's vector and holds only
// while that vector exists and is not changed.
const Word* find_word(const std::vector<Word>& words, std::string_view text) {
  auto found = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.text == text; });
  return found == words.end() ? nullptr : &*found;
}

TEST(MeetingPdfExport, LimitsTranscriptAndNotesTogetherTo512KiB) {
  // Lines of words, so the text lays out as ordinary paragraphs across many pages.
  auto text_of = [](std::size_t bytes) {
    std::string line = "The quarterly numbers were read out and discussed at some length.\n";
    std::string text;
    while (text.size() + line.size() <= bytes) text += line;
    // Fills up the rest, which is shorter than a line, so the text has exactly the asked number of
    // bytes. The limit is tested to the byte, so this must be exact.
    return text + std::string(bytes - text.size(), 'x');
  };
  struct Case {
    std::size_t transcript_bytes;
    std::size_t notes_bytes;
    std::string_view error;
  };
  // 512 KiB is 524,288 bytes, and 300,000 + 224,288 is exactly that, which is still accepted. One
  // more byte on either side is refused, so the two texts are counted together. The title adds
  // bytes of its own in the accepted case and is not counted.
  for (const Case& c :
       {Case{300'000, 224'288, ""}, Case{300'001, 224'288, kTextLimit}, Case{300'000, 224'289, kTextLimit}}) {
    auto pdf = render_meeting_pdf(meeting("Long", text_of(c.notes_bytes), text_of(c.transcript_bytes)));
    EXPECT_EQ(error_of(pdf), c.error) << c.transcript_bytes << " + " << c.notes_bytes;
    if (pdf) {
      EXPECT_TRUE(pdf->starts_with("%PDF-"));
    }
  }
}

TEST(MeetingPdfExport, RefusesACharacterTheFaceCannotDrawBeforeLoadingAnyFace) {
  struct Case {
    std::string title;
    std::string transcript;
    std::string error;
  };
  // The literals are UTF-8 bytes: F0 9F 98 80 is U+1F600 and D8 80 is U+0600. The ideographic
  // space, E3 80 80, is accepted along with the no-break space. A literal is split where a hex
  // escape is followed by a letter such as b, which would otherwise be read as another digit of
  // the escape.
  const std::vector<Case> cases{
      {"Launch \xF0\x9F\x98\x80 review", "Fine.", glyph_error("1F600")},
      {"Caf\xC3\xA9 \xE2\x80\x99n \xE2\x80\x93 \xE2\x80\xA2 plan", "Fine.", ""},
      {"Arabic", "A sign \xD8\x80 here.", glyph_error("0600")},
      {"Spaces",
       "No\xC2\xA0"
       "break and an ideographic\xE3\x80\x80space.",
       ""},
  };
  for (const Case& c : cases) {
    // The counter is read before the render, since faces may already have been loaded by earlier
    // renders; only the difference matters.
    std::uint64_t loads_before = pdf_face_loads();
    auto pdf = render_meeting_pdf(meeting(c.title, "", c.transcript));
    EXPECT_EQ(error_of(pdf), c.error) << c.title;
    if (!c.error.empty()) {
      // An unchanged counter shows that the characters were checked before any face was loaded.
      EXPECT_EQ(pdf_face_loads(), loads_before) << "a face was loaded for " << c.title;
    }
  }
}

TEST(MeetingPdfExport, IsAnA4DocumentTitledAfterTheMeetingInTheTwoDejaVuSerifFaces) {
  // The second title has letters and punctuation outside ASCII, to show that they survive in the
  // document's title field. It is split after hex escapes that are followed by a b or by digits.
  for (std::string title : {std::string("Q&A #3"), std::string("\xC3\x9c"
                                                               "berblick \xE2\x80\x93 Caf\xC3\xA9 \xE2\x80\x99"
                                                               "26")}) {
    MeetingDetail detail = testing::golden_meeting().detail;
    detail.title = title;
    PdfFile titled(detail);
    std::string info = titled.tool("pdfinfo", {titled.path.string()});
    // A4 is 210 by 297 mm, or 595.276 by 841.890 points. The pattern leaves room for how the tool
    // rounds the width.
    EXPECT_TRUE(std::regex_search(info, std::regex(R"(\nPage size:\s+595\.2[78]\d* x 841\.89 pts \(A4\)\n)"))) << info;
    std::size_t field = info.find("Title:");
    ASSERT_NE(field, std::string::npos) << info;
    // Skips the six characters of "Title:" and the spaces that line up the column, so the value
    // can be compared exactly up to the end of its line.
    std::size_t value = info.find_first_not_of(' ', field + 6);
    EXPECT_EQ(info.substr(value, info.find('\n', value) - value), title) << info;

    std::istringstream fonts(titled.tool("pdffonts", {titled.path.string()}));
    std::string line;
    std::set<std::string> names;
    int rows = 0;
    // The first two lines are the column names and the rule below them.
    for (int skip = 0; skip < 2 && std::getline(fonts, line); ++skip) {}
    while (std::getline(fonts, line)) {
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      // The name of an embedded subset starts with six letters and a plus sign, so the plus must
      // be at index 6. Without one, npos + 1 wraps to 0 and the whole name goes into the set.
      std::size_t plus = name.find('+');
      EXPECT_EQ(plus, 6u) << "not a subset: " << line;
      names.insert(name.substr(plus + 1));
      ++rows;
      // The columns emb, sub and uni of an embedded subset.
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(\byes\s+yes\s+(yes|no)\s+\d+\s+\d+\s*$)"))) << line;
    }
    // The set merges several rows for one face, so a face may be embedded as more than one subset,
    // but no third face may appear.
    EXPECT_EQ(names, (std::set<std::string>{"DejaVuSerif", "DejaVuSerif-Bold"})) << rows << " fonts";
  }
}

TEST(MeetingPdfExport, HeadsEveryPageWithItsNumberAndShowsTheCreationLineAndEmptySections) {
  std::string transcript;
  for (int i = 0; i < 400; ++i) transcript += "Line " + std::to_string(i) + " of a long plain transcript.\n";
  PdfFile pdf(meeting("Many pages", "", transcript, 90));
  int pages = pdf.pages();
  ASSERT_GE(pages, 3);
  for (int page = 1; page <= pages; ++page) {
    // The space after the number belongs to the check; without it page 1 would also accept a
    // heading that says 10.
    EXPECT_TRUE(pdf.page_text(page).starts_with("Murmlet / " + std::to_string(page) + " ")) << pdf.page_text(page);
  }
  std::string first = pdf.page_text(1);
  // Title, creation line, heading and notice are searched as one run, which fixes their order as
  // well as their wording. The 90 seconds are 1.5 minutes, rounded to 2.
  EXPECT_NE(first.find("Many pages 2026-01-05T09:30:00Z | 2 min Notes Notes may include"), std::string::npos) << first;

  // Notes of only a space and a line break are treated like empty ones and get the same "No saved
  // text."
  PdfFile empty(meeting("Nothing yet", " \n", ""));
  EXPECT_EQ(empty.pages(), 1);
  EXPECT_EQ(empty.page_text(1),
            "Murmlet / 1 Nothing yet 2026-01-05T09:30:00Z | 2 min Notes Notes may include AI-generated text and user "
            "edits. Check details against the full transcript. No saved text. Transcript No saved text. ");
}

TEST(MeetingPdfExport, SetsPassagesByTheirSideAndNotesByTheirDepth) {
  std::string notes =
      "- Parent item\n"
      "  - Nestedchild item\n"
      "\n"
      "| Alpha | Beta | Gamma |\n"
      "|---|---|---|\n"
      "| one | two |\n";
  // Repeats one word, so that all the lines of a passage can be found by that word and their outer
  // bounds measured.
  auto repeated = [](std::string_view word, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? " " : "") + std::string(word);
    return text;
  };
  // Passages long enough to wrap, so their lines meet the bounds of their side.
  std::string transcript = "[0:30] Me: " + repeated("loc", 80) + "\n\n[1:45] Other speakers: " + repeated("rem", 80) +
                           "\n\nUntimedword closing.";
  PdfFile pdf(meeting("Sides", notes, transcript));
  std::vector<Word> words = words_of(pdf);
  const double page_width = 210 * kMillimetre;
  // A missing word is recorded and replaced by one with all positions 0, so the test goes on and
  // the checks that use it are likely to fail too.
  auto word = [&](std::string_view text) {
    const Word* found = find_word(words, text);
    EXPECT_NE(found, nullptr) << text;
    return found ? *found : Word{};
  };
  // Finds the box around all occurrences of a word. It starts turned inside out, with left and top
  // huge and right and bottom hugely negative, so the first match sets all four sides. Pages are
  // not told apart, so top and bottom mean something only while the passage stays on one page.
  auto extent = [&](std::string_view text) {
    Word all{0, 1e9, 1e9, -1e9, -1e9, std::string(text)};
    for (const Word& w : words) {
      if (w.text != text) continue;
      all.left = std::min(all.left, w.left);
      all.right = std::max(all.right, w.right);
      all.top = std::min(all.top, w.top);
      all.bottom = std::max(all.bottom, w.bottom);
    }
    return all;
  };
  Word parent = word("Parent"), nested = word("Nestedchild");
  Word me = word("Me"), timecode = word("0:30"), local = extent("loc"), remote = extent("rem");
  Word alpha = word("Alpha"), beta = word("Beta"), one = word("one"), two = word("two"), gamma = word("Gamma");
  // An iterator is used here instead of find_word because a check below looks at the word just
  // before it. The two assertions make sure that such a word exists.
  auto untimed = std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Untimedword"; });
  ASSERT_NE(untimed, words.end());
  ASSERT_NE(untimed, words.begin());
  struct Check {
    std::string what;
    bool holds;
  };
  // In points, 44 mm is about 124.7 and the right margin, at 190 mm, about 538.6. A remote passage
  // must end before 166 mm but pass 150 mm, which shows that it fills its lines without crossing
  // its bound. The third table column must start more than 20 points right of the page's middle,
  // though the second row has only two cells. Small allowances absorb rounding and the space
  // around letters.
  const std::vector<Check> checks{
      {"a local passage keeps 44 mm from the left edge",
       me.left >= 44 * kMillimetre && timecode.left >= 44 * kMillimetre && local.left >= 44 * kMillimetre},
      {"a local passage is set against the right margin", std::abs(local.right - (page_width - 20 * kMillimetre)) < 2 &&
                                                              std::abs(me.right - (page_width - 20 * kMillimetre)) < 2},
      {"a remote passage keeps 44 mm from the right edge", remote.right <= page_width - 44 * kMillimetre},
      {"a remote passage fills its width from the left margin",
       std::abs(remote.left - 20 * kMillimetre) < 1 && remote.right > page_width - 60 * kMillimetre},
      {"a nested item lies further right than its parent", nested.left > parent.left + 5},
      {"label, timecode and text follow each other down the page",
       me.bottom <= timecode.top + 0.5 && timecode.bottom <= local.top + 0.5},
      {"an untimed passage shows only its text", std::prev(untimed)->text == "rem"},
      {"rows of three and two cells make three columns",
       alpha.left < beta.left && beta.left < gamma.left && std::abs(one.left - alpha.left) < 1 &&
           std::abs(two.left - beta.left) < 1 && gamma.left > page_width / 2 + 20},
  };
  for (const Check& check : checks) EXPECT_TRUE(check.holds) << check.what;
}

TEST(MeetingPdfExport, LaysThePaperUnderEveryPageAsOneImage) {
  std::string transcript;
  for (int i = 0; i < 200; ++i) transcript += "Line " + std::to_string(i) + " of the transcript.\n";
  PdfFile pdf(meeting("Paper", "", transcript));
  int pages = pdf.pages();
  ASSERT_GE(pages, 2);
  std::istringstream list(pdf.tool("pdfimages", {"-list", pdf.path.string()}));
  std::string line;
  std::set<int> pages_with_paper;
  std::set<std::string> objects;
  // Drops the column names and the rule below them, so the loop sees only image rows.
  std::getline(list, line);
  std::getline(list, line);
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::vector<std::string> columns;
    // Of the columns, 0 is the page, 3 and 4 are width and height in pixels, and 10 is the number
    // of the image object. The assertion below makes sure these exist before they are read.
    for (std::string field; fields >> field;) columns.push_back(field);
    ASSERT_GE(columns.size(), 12u) << line;
    pages_with_paper.insert(std::stoi(columns[0]));
    EXPECT_EQ(columns[3] + "x" + columns[4], "310x310") << line;
    objects.insert(columns[10]);
  }
  // The set counts pages, not rows, so a page with the image listed more than once still counts
  // once.
  EXPECT_EQ(static_cast<int>(pages_with_paper.size()), pages);
  // One object number over all the pages means that the file stores the image once and each page
  // refers to it.
  EXPECT_EQ(objects.size(), 1u) << "the paper is not one image object";

  // At 50 dpi the page is 413 × 585 pixels; every corner lies in the margin, on the paper.
  pdf.tool("pdftoppm",
           {"-r", "50", "-f", "1", "-l", "1", "-singlefile", pdf.path.string(), (pdf.temp / "page").string()});
  // With -singlefile the tool adds only the extension to the given name and no page number, hence
  // page.ppm.
  std::string ppm = read_file(pdf.temp / "page.ppm");
  int width = 0, height = 0, maximum = 0;
  std::istringstream header(ppm);
  std::string magic;
  header >> magic >> width >> height >> maximum;
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(maximum, 255);
  // After the maximum value, one white space byte separates the header from the pixels, so they
  // begin one byte past the read position.
  std::size_t pixels_at = static_cast<std::size_t>(header.tellg()) + 1;
  // Three bytes per pixel must account for the rest of the file exactly. The loops below index
  // into it without further checks and rely on this.
  ASSERT_EQ(ppm.size(), pixels_at + static_cast<std::size_t>(width) * height * 3);
  const int margin_px = 30;  // 15 mm, inside the 20 mm margin
  // The starting points of four squares, one in each corner of the page, each reaching 30 pixels
  // inwards.
  for (auto [x0, y0] : {std::pair{0, 0}, std::pair{width - margin_px, 0}, std::pair{0, height - margin_px},
                        std::pair{width - margin_px, height - margin_px}}) {
    double sum = 0;
    for (int y = y0; y < y0 + margin_px; ++y) {
      for (int x = x0; x < x0 + margin_px; ++x) {
        std::size_t at = pixels_at + (static_cast<std::size_t>(y) * width + x) * 3;
        // The cast keeps light values from turning negative where char is signed, which would pull
        // the mean down.
        for (int channel = 0; channel < 3; ++channel) sum += static_cast<unsigned char>(ppm[at + channel]);
      }
    }
    // Each square has 30 × 30 pixels of three channels, so the mean is taken over 2,700 values.
    // White would give 255 and fail the upper bound, and a dark patch would fail the lower one.
    double mean = sum / (margin_px * margin_px * 3);
    EXPECT_LT(mean, 245) << "the margin at " << x0 << "," << y0 << " is white";
    EXPECT_GT(mean, 180) << "the margin at " << x0 << "," << y0 << " is not the paper's tone";
  }
}

TEST(MeetingPdfExport, WrapsATokenLongerThanALineInsideTheMargins) {
  std::string token(3000, 'q');
  PdfFile pdf(meeting("Token", "", "Before " + token + " after"));
  std::string text;
  double rightmost = 0;
  for (const Word& word : words_of(pdf)) {
    // Picks the words made of nothing but q, which are the parts the token was broken into;
    // "Before" and "after" contain other letters.
    if (word.text.find_first_not_of('q') == std::string::npos) {
      text += word.text;
      rightmost = std::max(rightmost, word.right);
    }
  }
  // Joined in the order they were read, the parts must give the token again, so breaking it may
  // neither lose a letter nor add a hyphen.
  EXPECT_EQ(text, token);
  // The right margin is at 190 mm, about 538.6 points, with one point allowed for rounding.
  EXPECT_LE(rightmost, 190 * kMillimetre + 1);
}

TEST(MeetingPdfExport, ReportsEachFailureInItsOwnWords) {
  std::string tall_cell;
  for (int i = 0; i < 3000; ++i) tall_cell += "word ";
  // Starting from the real assets, each asset case spoils one of the three, so the message can
  // only come from that one.
  PdfExportAssets embedded = embedded_pdf_assets();
  struct Case {
    std::string what;
    MeetingDetail detail;
    PdfExportAssets assets;
    std::string starts;
    std::string ends;
  };
  // Only the start and the end of a message are compared, as the middle holds details such as a
  // height or a decoder's reason. An empty end matches anything.
  const std::vector<Case> cases{
      {"a table row taller than a page", meeting("T", "| A |\n|---|\n| " + tall_cell + " |\n", "x"), embedded,
       "Cannot lay out a notes table: a row is ", "."},
      {"a broken paper",
       meeting("T", "", "x"),
       {embedded.regular_face, embedded.bold_face, "not a png"},
       "Cannot decode the bundled paper for PDF: ",
       "."},
      {"an unreadable regular face",
       meeting("T", "", "x"),
       {"not a font", embedded.bold_face, embedded.paper_png},
       "The embedded PDF font could not be read.",
       ""},
      {"a broken bold face",
       meeting("T", "", "x"),
       {embedded.regular_face, "not a font", embedded.paper_png},
       "Cannot load the embedded PDF heading font.",
       ""},
  };
  for (const Case& c : cases) {
    std::string error = error_of(render_meeting_pdf(c.detail, c.assets));
    EXPECT_TRUE(error.starts_with(c.starts) && error.ends_with(c.ends)) << c.what << ": " << error;
    // The specific message has to reach the caller as it is, without the general one around it.
    EXPECT_EQ(error.find("Cannot render this meeting"), std::string::npos) << c.what;
  }
}

TEST(PdfLayout, FailsToRenderAnElementThatCannotFitAnEmptyPage) {
  PdfExportAssets embedded = embedded_pdf_assets();
  auto fonts = make_pdf_fonts();
  ASSERT_TRUE(fonts);
  // The layout is called directly here, without render_meeting_pdf, so the test has to load both
  // faces itself before it can render.
  ASSERT_EQ(error_of(load_pdf_face(*fonts, embedded.regular_face, PdfWeight::Regular)), "");
  ASSERT_EQ(error_of(load_pdf_face(*fonts, embedded.bold_face, PdfWeight::Bold)), "");
  PdfDocument document;
  // At 900 points the text is taller than a whole A4 page of about 842 points, so moving it to a
  // new page cannot help. The renderer has to give up with an error rather than go on adding
  // pages.
  document.content = {PdfParagraph{{PdfRun{"Huge", PdfTextStyle{.size_pt = 900}}}}};
  auto rendered = render_pdf(document, *fonts);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind, PdfFailureKind::Render);
  EXPECT_NE(rendered.error().message.find("does not fit on an empty page"), std::string::npos)
      << rendered.error().message;

  document.content = {PdfParagraph{{PdfRun{"Fits", PdfTextStyle{}}}}};
  // The same fonts object is used again after the failure, which shows that a failed render does
  // not spoil it for the next one.
  auto fitting = render_pdf(document, *fonts);
  ASSERT_TRUE(fitting) << fitting.error().message;
  EXPECT_EQ(fitting->pages, 1);
}

TEST(MeetingPdfExport, TheExportWritesThePdfOfTheMeetingWithItsGapsMarked) {
  TempDir temp;
  fs::path data = temp / "data";
  fs::create_directories(data / "meetings");
  fs::create_directories(data / "migrations");
  MeetingLibraryContext meetings;
  meetings.store = make_data_store(data);
  ASSERT_EQ(error_of(write_meeting_record(meetings, testing::golden_meeting())), "");
  // Made without a meeting, only to provide a path: the export itself writes the file, and the
  // helper then reads it.
  PdfFile pdf;
  ASSERT_EQ(error_of(run_meeting_export(meetings, "golden", pdf.path.string(), "pdf", std::nullopt)), "");
  std::string text;
  // The pages are joined, and as runs of white space are already single spaces, the marker is
  // found even if it wraps over two lines.
  for (int page = 1, pages = pdf.pages(); page <= pages; ++page) text += pdf.page_text(page);
  // The marker once, where the gap was: between the passages at 0:30 and 1:45.
  std::size_t marker = text.find(
      "[Audio missing 1:02\xE2\x80\x93"
      "1:40] The microphone was unplugged.");
  ASSERT_NE(marker, std::string::npos) << text;
  // The search goes on one character after the first marker, so a second one anywhere later would
  // be found.
  EXPECT_EQ(text.find("[Audio missing", marker + 1), std::string::npos) << text;
  EXPECT_LT(text.find("0:30"), marker);
  EXPECT_GT(text.find("1:45"), marker);
}

TEST(MeetingPdfExport, ContinuesAParagraphLongerThanAPageOnTheNextWithoutLosingALine) {
  std::string paragraph;
  // Every word is a w and four digits, such as w0042, so each is unique, has a fixed length and
  // shows its place in the paragraph.
  for (int i = 0; i < 2500; ++i) paragraph += fmt::format("{}w{:04}", i ? " " : "", i);
  PdfFile pdf(meeting("One paragraph", "", paragraph));
  ASSERT_GE(pdf.pages(), 2);
  std::vector<std::string> seen;
  std::set<int> pages;
  for (const Word& word : words_of(pdf)) {
    // Length and first letter are enough to leave out the page heads, the title and the fixed
    // texts.
    if (word.text.size() == 5 && word.text[0] == 'w') {
      seen.push_back(word.text);
      pages.insert(word.page);
    }
  }
  // The count is asserted first because the loop below reads 2,500 entries. The loop then shows
  // that none is missing, repeated or out of order across the page break.
  ASSERT_EQ(seen.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(seen[i], fmt::format("w{:04}", i));
  EXPECT_GE(pages.size(), 2u);
}

TEST(MeetingPdfExport, RendersSeveralMeetingsAtOnce) {
  constexpr int kExports = 4;
  // The vector has its full size before a thread starts, so no slot moves and each thread writes
  // only its own. The initial error makes a slot that was never written show up as a failure.
  std::vector<Result<std::string>> results(kExports, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    // The index is captured by value because the loop changes it while the threads are running;
    // results is shared by reference.
    threads.emplace_back([&results, i] {
      MeetingDetail detail = testing::golden_meeting().detail;
      detail.title = "Meeting " + std::to_string(i);
      results[i] = render_meeting_pdf(detail);
    });
  }
  // All threads are joined before a result is read, so the checks below need no lock.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kExports; ++i) {
    ASSERT_EQ(error_of(results[i]), "") << i;
    PdfFile pdf;
    write_file(pdf.path, *results[i]);
    // Each file must carry the title of its own meeting, which would reveal content mixed up
    // between renders that ran at the same time.
    EXPECT_TRUE(pdf.page_text(1).starts_with("Murmlet / 1 Meeting " + std::to_string(i) + " 2026-01-05")) << i;
    EXPECT_NE(pdf.tool("pdffonts", {pdf.path.string()}).find("DejaVuSerif-Bold"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace murmlet
