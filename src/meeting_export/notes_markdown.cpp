/*
 * Reads meeting notes as Markdown with md4c and rewrites them as blocks, as Markdown for export,
 * as HTML or as a list of source pieces. parse_notes runs the parser once per call, and its
 * callbacks append events to a shared ParseState; the writers then walk that list and do not touch
 * the parser. While parsing, the callbacks also work out which bytes of the notes each link or
 * image covers, because md4c does not report it, and the Markdown writer needs those ranges to
 * replace parts of the source. Events hold views into the notes, so the notes must outlive them.
 */
#include "meeting_export/notes_markdown.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace murmlet {

namespace html_entity_data {
struct NamedEntity {
  std::string_view name;
  std::string_view text;
};
// Must be sorted by name in byte order, with names that lack the "&" and ";", because
// decode_entity looks them up by binary search.
extern const NamedEntity kNamedEntities[];
extern const unsigned kNamedEntityCount;
}  // namespace html_entity_data

namespace {

// Raw HTML is left switched on in the parser, so it arrives as events of its own that the writers
// can escape. Changing a flag changes every writer at once, as they share this parse.
constexpr unsigned kNotesParserFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

enum class NotesEventKind { EnterBlock, LeaveBlock, EnterSpan, LeaveSpan, Text };

// One parser callback, kept so that every writer walks the same parse. Text keeps where md4c
// found it (an offset into the notes, or none for breaks and null characters); links and images
// keep their decoded destination and, once closed, the source range they cover.
struct NotesEvent {
  NotesEventKind kind = NotesEventKind::Text;
  // The three md4c enums each count from zero, so the same number means different things; check
  // kind before reading this.
  int type = 0;  // an MD_BLOCKTYPE, MD_SPANTYPE or MD_TEXTTYPE
  // A view into the notes, a constant or text held by md4c, not a copy.
  std::string_view text;
  std::size_t offset = kNoPosition;
  unsigned list_start = 1;
  int heading_level = 0;
  bool is_task = false;
  bool task_checked = false;
  int align = MD_ALIGN_DEFAULT;
  std::string code_language;
  std::string destination;
  std::size_t range_begin = kNoPosition;
  std::size_t range_end = kNoPosition;
};

// Expects a code point up to U+10FFFF that is no surrogate, which decode_entity has checked.
// U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// "&#233;", "&#xE9;" or "&eacute;" as the text it stands for. A numeric reference to nothing a
// document may hold (zero, a surrogate, beyond U+10FFFF) is U+FFFD, as CommonMark says; a name
// the HTML5 table does not know stays as written.
std::string decode_entity(std::string_view entity) {
  // The minimum of three characters guarantees that body is not empty, so body.front() below is
  // valid.
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.front() == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::string(entity);
    std::uint64_t code = 0;
    for (char c : digits) {
      int digit = c >= '0' && c <= '9'          ? c - '0'
                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
      if (digit < 0) return std::string(entity);
      // The cap keeps a long run of digits from overflowing. Once code reaches 0x110000, further
      // digits cannot bring it down, so "&#99999999999;" ends there and becomes U+FFFD, while
      // "&#xE9;" goes 14, then 14 * 16 + 9 = 233.
      code = std::min<std::uint64_t>(code * (hex ? 16 : 10) + static_cast<unsigned>(digit), 0x110000);
    }
    if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) return std::string(kReplacementCharacter);
    std::string out;
    append_utf8(out, static_cast<std::uint32_t>(code));
    return out;
  }
  const auto* first = html_entity_data::kNamedEntities;
  const auto* last = first + html_entity_data::kNamedEntityCount;
  const auto* found =
      std::lower_bound(first, last, body, [](const auto& entry, std::string_view name) { return entry.name < name; });
  if (found != last && found->name == body) return std::string(found->text);
  return std::string(entity);
}

std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string out;
  // An empty attribute (a fence without an info string) comes without its tables.
  if (attribute.size == 0 || attribute.substr_offsets == nullptr) return out;
  // md4c ends the offset table with an entry equal to the attribute's size. That entry stops the
  // loop and also makes reading offset i + 1 valid for the last part.
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    std::string_view part(attribute.text + attribute.substr_offsets[i],
                          attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
    if (attribute.substr_types[i] == MD_TEXT_ENTITY) {
      out += decode_entity(part);
    } else if (attribute.substr_types[i] == MD_TEXT_NULLCHAR) {
      out += kReplacementCharacter;
    } else {
      out += part;
    }
  }
  return out;
}

// The four ranges are the gaps around the digits and letters in ASCII. Bytes of multi-byte UTF-8
// characters fall outside them whether char is signed or not.
bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Characters that may stand between a link's bracket and its first or last piece of text:
// emphasis and code delimiters, and white space.
bool is_inline_delimiter(char c) {
  return c == '*' || c == '_' || c == '~' || c == '`' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of an inline link's "(destination "title")" starting at `i`, or none when it is not
// one, following CommonMark's rules for destinations and titles.
std::optional<std::size_t> scan_inline_destination(std::string_view s, std::size_t i) {
  // Steps through bracket, destination, optional title and closing bracket. For (a(b) "t") the
  // inner brackets raise depth to 1 and back to 0, the space at index 5 ends the destination, the
  // title runs from 6 to 8, and the ")" at 9 gives 10, the position just past it. An empty "()" is
  // accepted too.
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  i = skip_white_space(s, i + 1);
  if (i < s.size() && s[i] == '<') {
    for (++i; i < s.size() && s[i] != '>'; ++i) {
      if (s[i] == '\n' || s[i] == '<') return std::nullopt;
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
    }
    if (i >= s.size()) return std::nullopt;
    ++i;
  } else {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size() && is_ascii_punctuation(s[i + 1])) {
        i += 2;
        continue;
      }
      if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;
      if (c == '(') ++depth;
      // A ")" at depth 0 belongs to the link itself; it is left unread for the final check.
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
      ++i;
    }
  }
  i = skip_white_space(s, i);
  if (i < s.size() && (s[i] == '"' || s[i] == '\'' || s[i] == '(')) {
    char close = s[i] == '(' ? ')' : s[i];
    for (++i; i < s.size() && s[i] != close; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
    }
    if (i >= s.size()) return std::nullopt;
    i = skip_white_space(s, i + 1);
  }
  if (i < s.size() && s[i] == ')') return i + 1;
  return std::nullopt;
}

// The end of a reference label "[label]" or "[]" starting at `i`, or none.
std::optional<std::size_t> scan_reference_label(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  for (++i; i < s.size() && s[i] != ']'; ++i) {
    // An unescaped "[" may not stand inside a label, so the text here is no reference.
    if (s[i] == '[') return std::nullopt;
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
  }
  if (i >= s.size()) return std::nullopt;
  return i + 1;
}

// A link or image that was entered and not yet left. It refers to its event by index, since the
// events vector may move its elements as it grows. begin stays kNoPosition until a piece of text
// inside the link, or its end, lets the opening be found.
struct OpenLink {
  std::size_t event_index = 0;
  bool image = false;
  bool autolink = false;
  std::size_t begin = kNoPosition;
};

// What the callbacks share during one parse. open_links is a stack with the innermost link last;
// as resolving handles all pending links together, those without a begin are on top. last_end only
// moves forward and bounds the searches for an opening, so they do not run back into source
// already accounted for.
struct ParseState {
  std::string_view input;
  std::vector<NotesEvent> events;
  std::vector<OpenLink> open_links;
  std::size_t last_end = 0;  // the end of the last piece or link whose source is known
};

// The opening "[" (or "![", or an autolink's "<") before `anchor`, the first known source
// position inside the link, looked for no further back than the last known end.
std::optional<std::size_t> opening_before(const ParseState& state, std::size_t anchor, OpenLink& link,
                                          bool anchor_is_text) {
  std::string_view s = state.input;
  std::size_t i = anchor;
  // A piece of text that starts with an escaped character starts after its backslash.
  if (anchor_is_text && i > state.last_end && i < s.size() && is_ascii_punctuation(s[i]) && s[i - 1] == '\\') --i;
  while (i > state.last_end && is_inline_delimiter(s[i - 1])) --i;
  // Reaching last_end means that the characters before i belong to earlier text, so a bracket
  // there is not this link's opening.
  if (i == 0 || i <= state.last_end) return std::nullopt;
  if (!link.image && s[i - 1] == '<') {
    link.autolink = true;
    return i - 1;
  }
  if (s[i - 1] != '[') return std::nullopt;
  if (link.image) return i >= 2 && s[i - 2] == '!' ? std::optional(i - 2) : std::nullopt;
  return i - 1;
}

// The first "[" or "![" from the last known end on: the opening of a link that held no text of
// its own.
std::size_t opening_after(const ParseState& state, bool image) {
  std::string_view s = state.input;
  for (std::size_t i = state.last_end; i < s.size(); ++i) {
    // An escaped bracket cannot open a link, so the backslash and the character after it are both
    // passed over.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (image ? (s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[') : s[i] == '[') return i;
  }
  return state.last_end;
}

// Finds the openings of all pending links from one known text position, innermost first, each
// opening serving as the anchor for the link around it. In "[![alt](i.png)](u)" the text alt
// starts at 3, the image's "![" is found at 1, and searching back from 1 gives the outer "[" at 0.
// When the backward search fails, the first bracket after last_end is taken.
void resolve_open_links(ParseState& state, std::size_t anchor) {
  std::size_t first_unresolved = state.open_links.size();
  while (first_unresolved > 0 && state.open_links[first_unresolved - 1].begin == kNoPosition) --first_unresolved;
  // Only the first anchor is text and may have a backslash before it; the later ones are brackets.
  bool anchor_is_text = true;
  for (std::size_t i = state.open_links.size(); i > first_unresolved; --i) {
    OpenLink& link = state.open_links[i - 1];
    link.begin = opening_before(state, anchor, link, anchor_is_text).value_or(kNoPosition);
    if (link.begin == kNoPosition) link.begin = opening_after(state, link.image);
    anchor = link.begin;
    anchor_is_text = false;
  }
}

// The end of a link's source: its closing bracket, then an inline destination, a reference label
// or nothing (a shortcut reference).
std::size_t link_end(const ParseState& state, const OpenLink& link) {
  std::string_view s = state.input;
  // Starts behind the last known content, or behind the opening when the link held nothing. In
  // "[a](u) b" last_end is 2, the "]" stands at 2, and the destination scan from 3 returns 6, so
  // the range is 0 to 6.
  std::size_t i = std::max(state.last_end, link.begin + (link.image ? 2 : 1));
  if (link.autolink) {
    std::size_t close = s.find('>', i);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  while (i < s.size() && is_inline_delimiter(s[i])) ++i;
  while (i < s.size() && s[i] != ']') i += s[i] == '\\' ? 2 : 1;
  // Without a closing bracket the range runs to the end of the notes; a trailing backslash may
  // have moved i past the end, which this test also covers.
  if (i >= s.size()) return s.size();
  std::size_t after = i + 1;
  if (auto end = scan_inline_destination(s, after)) return *end;
  if (auto end = scan_reference_label(s, after)) return *end;
  return after;
}

// md4c also passes text from outside the notes, such as the "\n" it adds to code lines. Such a
// piece gets no position, since a pointer difference would be meaningless.
std::size_t offset_in(const ParseState& state, const MD_CHAR* text, MD_SIZE size) {
  const char* begin = state.input.data();
  if (text == nullptr || text < begin || text + size > begin + state.input.size()) return kNoPosition;
  return static_cast<std::size_t>(text - begin);
}

// The detail pointer belongs to md4c and its real type depends on the block type, so each cast
// must match its test. What the writers need later is copied into the event. Returning 0 lets the
// parse go on; any other value would stop it.
int on_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& state = *static_cast<ParseState*>(user);
  NotesEvent event{.kind = NotesEventKind::EnterBlock, .type = type};
  if (type == MD_BLOCK_OL) event.list_start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
  if (type == MD_BLOCK_H) event.heading_level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
  if (type == MD_BLOCK_LI) {
    auto* item = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
    event.is_task = item->is_task != 0;
    event.task_checked = event.is_task && (item->task_mark == 'x' || item->task_mark == 'X');
  }
  if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) event.align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
  if (type == MD_BLOCK_CODE) event.code_language = attribute_text(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang);
  state.events.push_back(std::move(event));
  return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  static_cast<ParseState*>(user)->events.push_back(NotesEvent{.kind = NotesEventKind::LeaveBlock, .type = type});
  return 0;
}

int on_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto& state = *static_cast<ParseState*>(user);
  NotesEvent event{.kind = NotesEventKind::EnterSpan, .type = type};
  if (type == MD_SPAN_A) event.destination = attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
  if (type == MD_SPAN_IMG) event.destination = attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
  if (type == MD_SPAN_A || type == MD_SPAN_IMG) {
    // Must come before the push below: at this moment events.size() is the index the new event
    // will get.
    state.open_links.push_back(OpenLink{.event_index = state.events.size(), .image = type == MD_SPAN_IMG});
  }
  state.events.push_back(std::move(event));
  return 0;
}

int on_leave_span(MD_SPANTYPE type, void*, void* user) {
  auto& state = *static_cast<ParseState*>(user);
  NotesEvent event{.kind = NotesEventKind::LeaveSpan, .type = type};
  if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !state.open_links.empty()) {
    OpenLink link = state.open_links.back();
    state.open_links.pop_back();
    // No positioned text came inside this link, as in "[](u)", so its opening is searched for only
    // now.
    if (link.begin == kNoPosition) link.begin = opening_after(state, link.image);
    std::size_t end = link_end(state, link);
    NotesEvent& opening = state.events[link.event_index];
    opening.range_begin = event.range_begin = link.begin;
    opening.range_end = event.range_end = end;
    // opening is a reference into events, so it may not be used after the push below, which can
    // reallocate the vector.
    event.destination = opening.destination;
    state.last_end = std::max(state.last_end, end);
  }
  state.events.push_back(std::move(event));
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& state = *static_cast<ParseState*>(user);
  NotesEvent event{.kind = NotesEventKind::Text, .type = type};
  if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR) {
    event.text = "\n";
  } else if (type == MD_TEXT_NULLCHAR) {
    event.text = kReplacementCharacter;
  } else {
    event.text = std::string_view(text, size);
    event.offset = offset_in(state, text, size);
    if (event.offset != kNoPosition && size > 0) {
      // Before last_end moves past this piece, because the openings are searched for between the
      // old last_end and the piece.
      resolve_open_links(state, event.offset);
      state.last_end = std::max(state.last_end, event.offset + size);
    }
  }
  state.events.push_back(std::move(event));
  return 0;
}

// Returns the events in source order, with link ranges already filled in on both the entering and
// the leaving event. The caller must keep the notes alive while it uses the events. Empty notes
// lead to no text events.
std::vector<NotesEvent> parse_notes(std::string_view notes) {
  ParseState state{.input = notes};
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = kNotesParserFlags;
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  // md4c fails only when memory runs out; what it reported up to then is what there is.
  (void)md_parse(notes.data(), static_cast<MD_SIZE>(notes.size()), &parser, &state);
  return std::move(state.events);
}

// The text a piece stands for: a character reference decoded, everything else as written.
std::string piece_text(const NotesEvent& event) {
  if (event.type == MD_TEXT_ENTITY) return decode_entity(event.text);
  return std::string(event.text);
}

// md4c ends each line of a code or HTML block with a "\n" of its own rather than the source's;
// it carries no position, and a raw HTML range is taken from the block's other pieces.
bool is_verbatim_line_end(const NotesEvent& event) {
  return event.offset == kNoPosition && event.text == "\n" &&
         (event.type == MD_TEXT_CODE || event.type == MD_TEXT_HTML);
}

// Looks at type alone, so the caller must already know that the event is a span.
bool is_link_or_image(const NotesEvent& event) { return event.type == MD_SPAN_A || event.type == MD_SPAN_IMG; }

// Collects inline pieces until a block boundary, where flush turns them into a paragraph with the
// list depth and heading level of that moment. Inside a table the pieces go into cells and rows
// instead.
struct BlocksWalk {
  std::vector<NotesBlock> blocks;
  std::vector<NotesPiece> pieces;
  int heading_level = 0;
  struct OpenList {
    bool ordered = false;
    unsigned next = 1;
  };
  std::vector<OpenList> lists;
  int strong_depth = 0;
  bool in_table = false;
  std::vector<std::vector<NotesPiece>> row;
  NotesTable table;

  void flush() {
    // With nothing collected this does nothing, so flushing at every boundary creates no empty
    // paragraphs.
    if (pieces.empty()) return;
    blocks.push_back(
        NotesParagraph{.pieces = std::move(pieces), .depth = lists.size(), .heading_level = heading_level});
    // A moved-from vector has no guaranteed content; clearing makes it empty for the next block.
    pieces.clear();
  }
  void add(std::string text) { pieces.push_back(NotesPiece{.text = std::move(text), .strong = strong_depth > 0}); }
};

}  // namespace

std::vector<NotesBlock> notes_to_blocks(std::string_view notes) {
  BlocksWalk walk;
  for (const NotesEvent& event : parse_notes(notes)) {
    switch (event.kind) {
      case NotesEventKind::EnterBlock:
        if (event.type == MD_BLOCK_H) {
          walk.flush();
          walk.heading_level = event.heading_level;
        } else if (event.type == MD_BLOCK_UL || event.type == MD_BLOCK_OL) {
          // Flushed before the new list counts, so an item's own text keeps its outer depth. For
          // "- a" with "- b" nested below it, the first becomes a paragraph of depth 1 and the
          // second one of depth 2.
          walk.flush();
          walk.lists.push_back({.ordered = event.type == MD_BLOCK_OL, .next = event.list_start});
        } else if (event.type == MD_BLOCK_LI) {
          walk.flush();
          if (!walk.lists.empty() && walk.lists.back().ordered) {
            // Numbers count up from the start of the list and ignore what the source wrote on
            // later items: "3." followed by "7." gives 3 and 4.
            walk.add(fmt::format("{}. ", walk.lists.back().next++));
          } else {
            walk.add("\xE2\x80\xA2 ");
          }
          if (event.is_task) walk.add(event.task_checked ? "[x] " : "[ ] ");
        } else if (event.type == MD_BLOCK_TABLE) {
          walk.flush();
          walk.in_table = true;
        } else if (event.type == MD_BLOCK_HR) {
          walk.flush();
        }
        break;
      case NotesEventKind::LeaveBlock:
        if (event.type == MD_BLOCK_H) {
          walk.flush();
          walk.heading_level = 0;
        } else if (event.type == MD_BLOCK_LI) {
          walk.flush();
        } else if (event.type == MD_BLOCK_UL || event.type == MD_BLOCK_OL) {
          // Again before the pop, so that pending text still gets the depth of the list being
          // closed.
          walk.flush();
          if (!walk.lists.empty()) walk.lists.pop_back();
        } else if (event.type == MD_BLOCK_P || event.type == MD_BLOCK_QUOTE || event.type == MD_BLOCK_CODE ||
                   event.type == MD_BLOCK_HTML) {
          // A raw HTML block ends like any other block, so its text is not glued to the next.
          if (!walk.in_table) walk.flush();
        } else if (event.type == MD_BLOCK_TH || event.type == MD_BLOCK_TD) {
          // An empty cell adds an empty entry, which keeps the following cells in their columns.
          walk.row.push_back(std::move(walk.pieces));
          walk.pieces.clear();
        } else if (event.type == MD_BLOCK_TR) {
          // Header and body rows take the same path, so the header is simply the first row of the
          // table.
          walk.table.rows.push_back(std::move(walk.row));
          walk.row.clear();
        } else if (event.type == MD_BLOCK_TABLE) {
          walk.blocks.push_back(std::move(walk.table));
          walk.table = NotesTable{};
          walk.in_table = false;
        }
        break;
      case NotesEventKind::EnterSpan:
        // A count rather than a flag, so that leaving an inner strong span does not end the outer
        // one. Other spans leave only their text; the destination of a link does not reach the
        // blocks.
        if (event.type == MD_SPAN_STRONG) ++walk.strong_depth;
        break;
      case NotesEventKind::LeaveSpan:
        if (event.type == MD_SPAN_STRONG) walk.strong_depth = std::max(0, walk.strong_depth - 1);
        break;
      case NotesEventKind::Text: walk.add(piece_text(event)); break;
    }
  }
  walk.flush();
  return std::move(walk.blocks);
}

// Copies the source as written except for two kinds of range: raw HTML is escaped as HTML, and a
// link or image that is_safe_link refuses is escaped as Markdown, so it shows as its own source.
// "[x](file:a)" becomes "\[x\]\(file:a\)".
std::string notes_markdown_for_export(std::string_view notes) {
  struct Replacement {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
  };
  std::vector<NotesEvent> events = parse_notes(notes);
  std::vector<Replacement> replacements;
  // Raw HTML: from the first to the last byte of the pieces of one HTML block, or of one run of
  // inline tags with nothing but line breaks between them.
  std::optional<Replacement> html;
  bool in_html_block = false;
  auto close_html = [&] {
    if (html)
      replacements.push_back(
          Replacement{html->begin, html->end, escape_html(notes.substr(html->begin, html->end - html->begin))});
    html.reset();
  };
  for (const NotesEvent& event : events) {
    bool breaks_only = event.kind == NotesEventKind::Text && (event.type == MD_TEXT_BR || event.type == MD_TEXT_SOFTBR);
    if (event.kind == NotesEventKind::Text && event.type == MD_TEXT_HTML) {
      // A line end added by md4c has no position, but it lies between pieces that do, so the range
      // from first to last piece covers it.
      if (event.offset == kNoPosition) continue;
      if (html) {
        html->end = std::max(html->end, event.offset + event.text.size());
      } else {
        html = Replacement{event.offset, event.offset + event.text.size(), {}};
      }
      continue;
    }
    // Inside an HTML block nothing but its text and its end matters.
    if (in_html_block && !(event.kind == NotesEventKind::LeaveBlock && event.type == MD_BLOCK_HTML)) continue;
    // A line break does not end a run of tags, so two tags on neighbouring lines form one range.
    // If ordinary text follows the break, the range still ends at the last tag and the break is
    // copied unchanged.
    if (!breaks_only) close_html();
    if (event.kind == NotesEventKind::EnterBlock && event.type == MD_BLOCK_HTML) in_html_block = true;
    if (event.kind == NotesEventKind::LeaveBlock && event.type == MD_BLOCK_HTML) in_html_block = false;
    // The range was written back to this entering event when the link was left, which is why the
    // parse must be complete before this loop.
    if (event.kind == NotesEventKind::EnterSpan && is_link_or_image(event) && !is_safe_link(event.destination) &&
        event.range_begin != kNoPosition && event.range_end > event.range_begin) {
      replacements.push_back(
          Replacement{event.range_begin, event.range_end,
                      escape_markdown(notes.substr(event.range_begin, event.range_end - event.range_begin))});
    }
  }
  close_html();

  // The copy below only moves forward, so ranges must be ordered by begin. For equal begins the
  // stable sort keeps the order of discovery: the outer link comes first and is applied, and the
  // inner one is dropped.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(notes.size() + notes.size() / 8);
  std::size_t copied = 0;
  for (const Replacement& replacement : replacements) {
    // A range that starts inside one already applied is nested in it and went with it.
    if (replacement.begin < copied) continue;
    out += notes.substr(copied, replacement.begin - copied);
    out += replacement.text;
    copied = replacement.end;
  }
  // With no replacements copied is still 0, and this line copies the notes whole.
  out += notes.substr(copied);
  return out;
}

// Writes each event as its tag or as escaped text, so the only tags in the result are those
// spelled out here. Block types without a case, such as the document itself, add nothing.
std::string notes_html(std::string_view notes) {
  std::string out;
  out.reserve(notes.size() * 2);
  int open_heading = 1;
  for (const NotesEvent& event : parse_notes(notes)) {
    bool enter = event.kind == NotesEventKind::EnterBlock || event.kind == NotesEventKind::EnterSpan;
    if (event.kind == NotesEventKind::EnterBlock || event.kind == NotesEventKind::LeaveBlock) {
      switch (event.type) {
        case MD_BLOCK_QUOTE: out += enter ? "<blockquote>\n" : "</blockquote>\n"; break;
        case MD_BLOCK_UL: out += enter ? "<ul>\n" : "</ul>\n"; break;
        case MD_BLOCK_OL:
          out += !enter                  ? "</ol>\n"
                 : event.list_start == 1 ? "<ol>\n"
                                         : fmt::format("<ol start=\"{}\">\n", event.list_start);
          break;
        case MD_BLOCK_LI:
          if (!enter) {
            out += "</li>\n";
          } else if (event.is_task) {
            out += "<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled";
            out += event.task_checked ? " checked>" : ">";
          } else {
            out += "<li>";
          }
          break;
        case MD_BLOCK_HR:
          if (enter) out += "<hr>\n";
          break;
        case MD_BLOCK_H:
          // md4c gives the level on entry only; headings do not nest.
          if (enter) open_heading = event.heading_level;
          out += enter ? fmt::format("<h{}>", open_heading) : fmt::format("</h{}>\n", open_heading);
          break;
        case MD_BLOCK_CODE:
          if (!enter) {
            out += "</code></pre>\n";
          } else if (event.code_language.empty()) {
            out += "<pre><code>";
          } else {
            // The language comes from the notes and lands in a quoted attribute, so its quotes
            // must be escaped as well.
            out += "<pre><code class=\"language-" + escape_html(event.code_language) + "\">";
          }
          break;
        case MD_BLOCK_HTML:
          // Raw HTML is shown as the text it is: a paragraph of its own.
          out += enter ? "<p>" : "</p>\n";
          break;
        case MD_BLOCK_P: out += enter ? "<p>" : "</p>\n"; break;
        case MD_BLOCK_TABLE: out += enter ? "<table>\n" : "</table>\n"; break;
        case MD_BLOCK_THEAD: out += enter ? "<thead>\n" : "</thead>\n"; break;
        case MD_BLOCK_TBODY: out += enter ? "<tbody>\n" : "</tbody>\n"; break;
        case MD_BLOCK_TR: out += enter ? "<tr>\n" : "</tr>\n"; break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD: {
          std::string_view cell = event.type == MD_BLOCK_TH ? "th" : "td";
          if (!enter) {
            out += fmt::format("</{}>\n", cell);
            break;
          }
          std::string_view align = event.align == MD_ALIGN_LEFT     ? " align=\"left\""
                                   : event.align == MD_ALIGN_CENTER ? " align=\"center\""
                                   : event.align == MD_ALIGN_RIGHT  ? " align=\"right\""
                                                                    : "";
          out += fmt::format("<{}{}>", cell, align);
          break;
        }
        default: break;
      }
      continue;
    }
    if (event.kind == NotesEventKind::EnterSpan || event.kind == NotesEventKind::LeaveSpan) {
      std::string_view tag;
      switch (event.type) {
        // Links and images are shown as emphasized text, and their destination is not written.
        case MD_SPAN_EM:
        case MD_SPAN_A:
        case MD_SPAN_IMG: tag = "em"; break;
        case MD_SPAN_STRONG: tag = "strong"; break;
        case MD_SPAN_CODE: tag = "code"; break;
        case MD_SPAN_DEL: tag = "del"; break;
        default: break;
      }
      if (!tag.empty()) out += enter ? fmt::format("<{}>", tag) : fmt::format("</{}>", tag);
      continue;
    }
    if (event.type == MD_TEXT_BR) {
      out += "<br>\n";
    } else if (event.type == MD_TEXT_SOFTBR) {
      out += "\n";
    } else {
      // Decoding comes before escaping. "&lt;" in the notes becomes "<" and then "&lt;" again;
      // escaping alone would give "&amp;lt;", and the reader would see the reference itself.
      out += escape_html(piece_text(event));
    }
  }
  return out;
}

// Text pieces as written: a character reference stays undecoded. Breaks, null characters and the
// line ends added by md4c are left out. The views must not outlive the notes.
std::vector<std::string_view> notes_source_pieces(std::string_view notes) {
  std::vector<std::string_view> pieces;
  for (const NotesEvent& event : parse_notes(notes)) {
    if (event.kind != NotesEventKind::Text || event.type == MD_TEXT_BR || event.type == MD_TEXT_SOFTBR ||
        event.type == MD_TEXT_NULLCHAR || is_verbatim_line_end(event)) {
      continue;
    }
    pieces.push_back(event.text);
  }
  return pieces;
}

// Works on one character at a time, so its own backslashes and references are not escaped again.
// "a_b & 1." becomes "a\_b &amp; 1\.".
std::string escape_markdown(std::string_view text) {
  constexpr std::string_view kEscaped = "\\`*_{}[]()#+-.!|>";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      if (kEscaped.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Both kinds of quotes are replaced too, so the result fits element text and quoted attributes
// alike.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts a destination only when it holds no control character and starts with one of three
// schemes. Relative paths, fragments and an empty destination are therefore refused.
bool is_safe_link(std::string_view destination) {
  for (std::size_t i = 0; i < destination.size(); ++i) {
    auto byte = static_cast<unsigned char>(destination[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < destination.size()) {
      auto next = static_cast<unsigned char>(destination[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  auto starts_with = [&](std::string_view prefix) {
    if (destination.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = destination[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with("https://") || starts_with("http://") || starts_with("mailto:");
}

}  // namespace murmlet
