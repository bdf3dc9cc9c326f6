/*
 * Checks how meeting notes written in Markdown are turned into the forms the exports need: blocks
 * of styled pieces, Markdown with raw HTML and refused links escaped, and an HTML fragment. Nearly
 * every test is a table of notes and exact expected output. Blocks are mostly compared as
 * flattened text for easy reading, with one test that compares their full structure. The Markdown
 * rewrite depends on the parser handing over views of the notes themselves, which is checked by
 * address, and the last tests cover the escaping and link rules.
 */
#include "meeting_export/notes_markdown.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "meeting_export/document_fixture.h"

namespace murmlet {
namespace {

// The notes as the plain-text document shows them, so that a case reads as the user sees it.
std::string blocks_as_text(const std::vector<NotesBlock>& blocks) {
  // Joins the text of the pieces and drops their strong flag, so differences in emphasis do not
  // show in the flattened form.
  auto joined = [](const std::vector<NotesPiece>& pieces) {
    std::string out;
    for (const NotesPiece& piece : pieces) out += piece.text;
    return out;
  };
  std::string out;
  for (const NotesBlock& block : blocks) {
    // The blank line separates blocks and is left out while nothing has been written yet.
    if (!out.empty()) out += "\n\n";
    if (const auto* paragraph = std::get_if<NotesParagraph>(&block)) {
      out += joined(paragraph->pieces);
      continue;
    }
    bool first_row = true;
    // A block that is not a paragraph must be a table; std::get throws for anything else, which
    // would fail the test.
    for (const auto& row : std::get<NotesTable>(block).rows) {
      // A flag of its own is needed because out may already hold earlier blocks, so its being
      // empty would not tell the first row.
      if (!first_row) out += "\n";
      first_row = false;
      for (std::size_t i = 0; i < row.size(); ++i) out += (i > 0 ? " | " : "") + joined(row[i]);
    }
  }
  return out;
}

TEST(NotesToBlocks, ReadsEachConstructAsItsText) {
  struct Case {
    std::string notes;
    std::string text;
  };
  // List items become separate blocks and a numbered list keeps its starting number, so "3." is
  // followed by "4.". Soft and hard line breaks both give one newline, and rules give no block at
  // all. References to code point 0 and to the surrogate D800 become U+FFFD, while an unknown name
  // stays as written. The row with a zero byte passes its length, since a plain literal would end
  // at that byte.
  const std::vector<Case> cases = {
      {"- a\n- b", "\u2022 a\n\n\u2022 b"},
      {"1. a\n2. b", "1. a\n\n2. b"},
      {"3. three\n4. four\n\n- x", "3. three\n\n4. four\n\n\u2022 x"},
      {"A | B\n---|---\n1 | 2", "A | B\n1 | 2"},
      {"one\ntwo", "one\ntwo"},
      {"one  \ntwo", "one\ntwo"},
      {"- [x] done\n- [ ] open", "\u2022 [x] done\n\n\u2022 [ ] open"},
      {"See [the site](https://example.com) and ![a chart](c.png).", "See the site and a chart."},
      {"# Title\n\nBody `code` ~~gone~~ *soft*", "Title\n\nBody code gone soft"},
      {"&amp; &eacute; &#233; &#x41; &#0; &nosuch; &#xD800;", "& \u00e9 \u00e9 A \uFFFD &nosuch; \uFFFD"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"> quoted\n\nafter", "quoted\n\nafter"},
      {"---\n\nbelow\n\n***", "below"},
  };
  for (const Case& c : cases) EXPECT_EQ(blocks_as_text(notes_to_blocks(c.notes)), c.text) << c.notes;
}

TEST(NotesToBlocks, KeepsListDepthHeadingLevelAndStrongPieces) {
  std::vector<NotesBlock> blocks = notes_to_blocks("## Plan\n\n- a **b**\n  - c\n\n**x** y");
  // The bullet is a piece of its own before the item's text. Depth is 0 outside lists, 1 for an
  // item and 2 for an item nested in it. The heading's pieces are not marked strong; its level
  // alone sets it apart.
  std::vector<NotesBlock> expected = {
      NotesParagraph{.pieces = {{"Plan", false}}, .depth = 0, .heading_level = 2},
      NotesParagraph{.pieces = {{"\u2022 ", false}, {"a ", false}, {"b", true}}, .depth = 1},
      NotesParagraph{.pieces = {{"\u2022 ", false}, {"c", false}}, .depth = 2},
      NotesParagraph{.pieces = {{"x", true}, {" y", false}}, .depth = 0},
  };
  EXPECT_EQ(blocks, expected);

  std::vector<NotesBlock> table = notes_to_blocks("| **A** | B |\n|---|---|\n| 1 |  |");
  ASSERT_EQ(table.size(), 1u);
  // The header is simply the first row, with no strong flag of its own: "A" is strong only through
  // its asterisks. A blank cell is an empty list of pieces.
  NotesTable expected_table{.rows = {{{{"A", true}}, {{"B", false}}}, {{{"1", false}}, {}}}};
  EXPECT_EQ(std::get<NotesTable>(table[0]), expected_table);
}

// The Markdown export's ranges are offsets into the notes, which only holds while every piece
// the parser hands over is a view of the notes themselves.
TEST(NotesSourcePieces, AllLieInsideTheNotes) {
  const std::vector<std::string> notes = {
      std::string(testing::kGoldenNotes),
      "<div>\n<p>two lines</p>\n</div>\n\n> <span>q</span>\n\n```js\nx < 1\n```\n\n    indented\n",
      "[a\nb](javascript:x) **[c](javascript:y)** <https://x.org> <a@b.org> &copy; `co`de`",
  };
  for (const std::string& text : notes) {
    std::vector<std::string_view> pieces = notes_source_pieces(text);
    // Without this an empty result would pass, as the loop below would have nothing to check.
    EXPECT_FALSE(pieces.empty());
    for (std::string_view piece : pieces) {
      // Addresses are compared, not characters, so a piece copied into another buffer fails even
      // if its text is the same. Both ends must lie within the notes.
      EXPECT_TRUE(piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size())
          << "piece \"" << piece << "\" of " << text;
    }
  }
}

TEST(NotesMarkdownForExport, EscapesRawHtmlAndUnsafeLinksOnly) {
  struct Case {
    std::string notes;
    std::string markdown;
  };
  // A refused link is escaped over its whole source, including an image inside it whose own
  // address is accepted. For a reference link only the place of use is escaped; the definition
  // stays, as nothing refers to it any more. Raw HTML has both angle brackets and its quotes
  // turned into references, whereas in a link the closing bracket gets a backslash. In the last
  // row the ampersand becomes &amp;, so the reference is shown as text and no longer read as a
  // letter.
  const std::vector<Case> cases = {
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"<div class=\"a\">\n<script>run()</script>\n</div>\n\nafter",
       "&lt;div class=&quot;a&quot;&gt;\n&lt;script&gt;run()&lt;/script&gt;\n&lt;/div&gt;\n\nafter"},
      {"[run](javascript:run)", "\\[run\\]\\(javascript:run\\)"},
      {"[site](https://example.com/a_b) and ![i](http://x/i.png)",
       "[site](https://example.com/a_b) and ![i](http://x/i.png)"},
      {"**[bad](javascript:x)** ok", "**\\[bad\\]\\(javascript:x\\)** ok"},
      {"| A |\n|---|\n| [bad](data:x) |", "| A |\n|---|\n| \\[bad\\]\\(data:x\\) |"},
      {"[two\nlines](vbscript:x \"t\")", "\\[two\nlines\\]\\(vbscript:x \"t\"\\)"},
      {"[![img](javascript:a)](javascript:b)", "\\[\\!\\[img\\]\\(javascript:a\\)\\]\\(javascript:b\\)"},
      {"[![img](https://x/i.png)](javascript:b)", "\\[\\!\\[img\\]\\(https://x/i\\.png\\)\\]\\(javascript:b\\)"},
      {"[ref]\n\n[ref]: javascript:alert(1)", "\\[ref\\]\n\n[ref]: javascript:alert(1)"},
      {"[full][ref] and [ok][safe]\n\n[ref]: javascript:1\n[safe]: https://x",
       "\\[full\\]\\[ref\\] and [ok][safe]\n\n[ref]: javascript:1\n[safe]: https://x"},
      {"<javascript:alert(1)>", "&lt;javascript:alert\\(1\\)\\>"},
      {"<https://example.com>", "<https://example.com>"},
      {"\\[not](javascript:x)", "\\[not](javascript:x)"},
      {"[](javascript:x) [*e*](javascript:y)", "\\[\\]\\(javascript:x\\) \\[\\*e\\*\\]\\(javascript:y\\)"},
      {"[x](<java script:1>)", "\\[x\\]\\(&lt;java script:1\\>\\)"},
      {"[a](https://ok) [b](/rel) [c](#top)", "[a](https://ok) \\[b\\]\\(/rel\\) \\[c\\]\\(\\#top\\)"},
      {"[<i>t</i>](https://ok)", "[&lt;i&gt;t&lt;/i&gt;](https://ok)"},
      {"[&#x6A;avascript](&#x6A;avascript:x)", "\\[&amp;\\#x6A;avascript\\]\\(&amp;\\#x6A;avascript:x\\)"},
  };
  for (const Case& c : cases) {
    std::string markdown = notes_markdown_for_export(c.notes);
    EXPECT_EQ(markdown, c.markdown) << c.notes;
    // A second pass changes a text that still holds raw HTML or an unsafe link, as each such
    // piece would be escaped again.
    EXPECT_EQ(notes_markdown_for_export(markdown), markdown) << "parsed again: " << markdown;
  }
}

// Links and images keep their text as emphasis and lose their destination, so no address reaches
// the page. Raw tags are shown as escaped text, and character references are resolved to the
// character.
TEST(NotesHtml, ShowsLinksAndImagesAsEmphasisAndRawHtmlAsText) {
  struct Case {
    std::string notes;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"[site](https://example.com) ![chart](c.png)", "<p><em>site</em> <em>chart</em></p>\n"},
      {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;\n</p>\n"},
      {"a <b>x</b> &eacute; \"q\"", "<p>a &lt;b&gt;x&lt;/b&gt; \u00e9 &quot;q&quot;</p>\n"},
      {"# H\n\n```py\nif a < b:\n```", "<h1>H</h1>\n<pre><code class=\"language-py\">if a &lt; b:\n</code></pre>\n"},
      {"- [ ] t\n\n---",
       "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" "
       "disabled>t</li>\n</ul>\n<hr>\n"},
      {"a  \nb", "<p>a<br>\nb</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(notes_html(c.notes), c.html) << c.notes;
}

TEST(ExportEscaping, EscapesMarkdownAndHtmlInOnePass) {
  const std::string specials = "\\`*_{}[]()#+-.!|>";
  std::string expected;
  // Builds the expected text with one backslash before each character. Since the input holds a
  // backslash too, a second pass over the result would double the added ones and fail the
  // comparison.
  for (char c : specials) expected += std::string("\\") + c;
  EXPECT_EQ(escape_markdown(specials), expected);
  EXPECT_EQ(escape_markdown("Q&A #3"), "Q&amp;A \\#3");
  EXPECT_EQ(escape_markdown("2026-01-05T09:30:00Z"), "2026\\-01\\-05T09:30:00Z");
  // The opening bracket and the ampersand become references, while the closing bracket gets a
  // backslash. Letters outside ASCII stay as they are.
  EXPECT_EQ(escape_markdown("a\\b <c> & \u00e9"), "a\\\\b &lt;c\\> &amp; \u00e9");
  EXPECT_EQ(escape_html("<a href=\"x\">Tom's & co</a>"), "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; co&lt;/a&gt;");
}

TEST(ExportEscaping, AllowsOnlyWebAndMailLinksWithoutControlCharacters) {
  struct Case {
    std::string destination;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"HTTPS://x", true},
      {"http://x", true},
      {"mailto:a@b", true},
      {"MailTo:a@b", true},
      {"/rel", false},
      {"#a", false},
      {"javascript:x", false},
      {"", false},
      {"http:/x", false},
      {"https://x\u0085y", false},
      {"https://x\ty", false},
      {"https://x\x7fy", false},
      {"https://\u00e9.org", true},
      {" https://x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_link(c.destination), c.safe) << c.destination;
}

}  // namespace
}  // namespace murmlet
