#pragma once
// Meeting notes, which are Markdown, as the exports need them: a model of blocks and pieces that
// the plain-text and PDF writers lay out, the notes made safe to hand on as Markdown (raw HTML
// escaped, links to anything but web and mail addresses turned into text), and the notes as
// HTML without any link, image or raw markup of their own. All three read one CommonMark parse
// with tables, strikethrough and task lists.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmlet {

// Printed under the notes heading of every exported document.
inline constexpr std::string_view kExportNotesNotice =
    "Notes may include AI-generated text and user edits. Check details against the full transcript.";

struct NotesPiece {
  std::string text;
  bool strong = false;

  bool operator==(const NotesPiece&) const = default;
};

struct NotesParagraph {
  std::vector<NotesPiece> pieces;
  std::size_t depth = 0;  // lists open around it
  int heading_level = 0;  // 0 for body text, 1 to 6 for a heading

  bool operator==(const NotesParagraph&) const = default;
};

// The header row is the first row; each cell is its pieces.
struct NotesTable {
  std::vector<std::vector<std::vector<NotesPiece>>> rows;

  bool operator==(const NotesTable&) const = default;
};

using NotesBlock = std::variant<NotesParagraph, NotesTable>;

std::vector<NotesBlock> notes_to_blocks(std::string_view notes);

// The notes as Markdown whose raw HTML shows as text and whose links and images with an unsafe
// destination are plain, escaped text; everything else as written.
std::string notes_markdown_for_export(std::string_view notes);

// The notes as CommonMark HTML, with raw HTML written as text and every link and image as
// emphasis around its text.
std::string notes_html(std::string_view notes);

// The source pieces the parser hands over for text, code, raw HTML and character references, in
// order, but for the line ends of code and HTML blocks, which the parser supplies itself; the
// source ranges of the Markdown export rest on each of them lying inside `notes`.
std::vector<std::string_view> notes_source_pieces(std::string_view notes);

// A backslash before each of \ ` * _ { } [ ] ( ) # + - . ! | >, "&" as "&amp;", "<" as "&lt;".
std::string escape_markdown(std::string_view text);
// & < > " ' as character references.
std::string escape_html(std::string_view text);
// Whether a link or image may point at `destination`: web and mail addresses only, and nothing
// that holds a control character.
bool is_safe_link(std::string_view destination);

}  // namespace murmlet
