/*
 * Turns stored transcript text into labelled passages by trying three readers in turn: JSON, a
 * three-column table, then blocks separated by blank lines. A reader that finds nothing of its
 * shape returns an empty list, and that emptiness passes control to the next one. The table and
 * block readers share one split into lines, which are views into the caller's text, while the
 * passages own their strings. The last step turns down a result that carries neither labels nor
 * time codes.
 */
#include "meetings/transcript_passages.h"

#include <array>
#include <string>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "json/json.h"

namespace murmlet {

namespace {

// Has to equal the default label that passage_from_json gives, because is_plain_prose compares the
// passages of every reader with it.
constexpr std::string_view kUnlabelledPassageLabel = "Transcript";
constexpr std::string_view kOtherSpeakersColumnLabel = "Other speakers";
constexpr std::string_view kMicrophoneColumnLabel = "You";
// In lower case, because the header cells are lowercased before they are compared.
constexpr std::array<std::string_view, 3> kColumnHeader = {"time", "other speakers", "microphone"};
// A name before the colon of a timed block: at most this many bytes and words.
constexpr std::size_t kNameLabelMaxBytes = 48;
constexpr std::size_t kNameLabelMaxWords = 4;

std::string trimmed_text(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// The lines of `text`: each ends at "\n", and a "\r" just before it is dropped.
std::vector<std::string_view> passage_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Even empty text yields one line, which read_column_passages relies on when it takes the
    // first.
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> tab_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    cells.push_back(trim_unicode_white_space(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return cells;
}

TranscriptPassage labelled_passage(std::string label, std::string text, std::optional<std::string> timecode) {
  // The side is read before the label is moved into the passage; the other way round it would be
  // judged from a moved-from string.
  const SpeakerSide side = classify_speaker_side(label);
  return TranscriptPassage{std::move(label), std::move(text), std::move(timecode), side};
}

std::vector<TranscriptPassage> read_json_passages(std::string_view text) {
  std::vector<TranscriptPassage> passages;
  auto parsed = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!parsed) return passages;
  // Points into the parsed document, so that document has to outlive the loop below.
  const json::Value* elements = nullptr;
  if (parsed->is_array()) {
    elements = &*parsed;
  } else if (parsed->is_object()) {
    auto segments = parsed->find("segments");
    if (segments != parsed->end() && segments->is_array()) elements = &*segments;
  }
  if (elements == nullptr) return passages;
  for (const json::Value& element : *elements) {
    // Elements that are no object or have no "text" are left out, and the rest still count.
    if (std::optional<TranscriptPassage> passage = passage_from_json(element)) passages.push_back(std::move(*passage));
  }
  return passages;
}

// A row's passage joins the last one when both carry the same label: two rows of one side are
// one stretch of speech, timed by the first.
void add_column_passage(std::vector<TranscriptPassage>& passages, std::string_view label, std::string_view text,
                        const std::optional<std::string>& timecode) {
  if (text.empty()) return;
  // Rows "0:05, Hi" and "0:09, there" on one side give a single passage "Hi there" at 0:05. An
  // empty cell returned earlier, so it neither adds a passage nor breaks the run.
  if (!passages.empty() && passages.back().label == label) {
    passages.back().text.push_back(' ');
    passages.back().text.append(text);
    return;
  }
  passages.push_back(labelled_passage(std::string(label), std::string(text), timecode));
}

std::vector<TranscriptPassage> read_column_passages(const std::vector<std::string_view>& lines) {
  std::vector<TranscriptPassage> passages;
  std::vector<std::string_view> header = tab_cells(lines.front());
  if (header.size() != kColumnHeader.size()) return passages;
  for (std::size_t index = 0; index < header.size(); ++index) {
    if (ascii_lowercase(header[index]) != kColumnHeader[index]) return passages;
  }
  for (std::size_t row = 1; row < lines.size(); ++row) {
    std::vector<std::string_view> cells = tab_cells(lines[row]);
    // Short rows are padded with empty cells so that cells[1] and cells[2] exist; cells past the
    // third are ignored.
    cells.resize(std::max(cells.size(), kColumnHeader.size()));
    std::optional<std::string> timecode;
    // A first cell that is no time code leaves the row untimed but keeps its text.
    if (is_timecode_text(cells[0])) timecode = std::string(cells[0]);
    add_column_passage(passages, kOtherSpeakersColumnLabel, cells[1], timecode);
    add_column_passage(passages, kMicrophoneColumnLabel, cells[2], timecode);
  }
  return passages;
}

// The first character must be uppercase and then passes the same character test as the others, so
// "O'Neil" and "J." are accepted while "de" and "R2" are not.
bool is_name_word(std::string_view word) {
  if (word.empty()) return false;
  bool first = true;
  for (std::size_t offset = 0; offset < word.size();) {
    const Utf8Char c = decode_utf8_char(word, offset);
    offset += c.length;
    if (first) {
      if (!is_unicode_uppercase(c.value)) return false;
      first = false;
    }
    const bool allowed = is_unicode_alphabetic(c.value) || c.value == U'\'' || c.value == U'-' || c.value == U'.' ||
                         c.value == U'\u2019';
    if (!allowed) return false;
  }
  return true;
}

// One to four capitalised words separated by single spaces, as a person's name is written.
bool is_name_label(std::string_view label) {
  if (label.empty() || label.size() > kNameLabelMaxBytes) return false;
  std::size_t words = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = label.find(' ', start);
    std::string_view word = label.substr(start, space == std::string_view::npos ? space : space - start);
    // Two spaces in a row, or one at either end, produce an empty word, which is_name_word
    // refuses.
    if (!is_name_word(word) || ++words > kNameLabelMaxWords) return false;
    if (space == std::string_view::npos) return true;
    start = space + 1;
  }
}

// "speaker " and one or two digits, any letter case.
bool is_two_digit_speaker_label(std::string_view label) {
  const std::string lowered = ascii_lowercase(label);
  constexpr std::string_view kPrefix = "speaker ";
  if (!lowered.starts_with(kPrefix)) return false;
  std::string_view number = std::string_view(lowered).substr(kPrefix.size());
  return !number.empty() && number.size() <= 2 && all_ascii_digits(number);
}

TranscriptPassage block_passage(std::string_view block) {
  std::string_view rest = trim_unicode_white_space(block);
  std::optional<std::string> timecode;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // Brackets around anything but a time code stay in the text: "[laughs] Yes" keeps its opening.
    if (close != std::string_view::npos && is_timecode_text(rest.substr(1, close - 1))) {
      timecode = std::string(rest.substr(1, close - 1));
      rest = trim_unicode_white_space_start(rest.substr(close + 1));
    }
  }
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    std::string_view label = rest.substr(0, colon);
    const bool known_side = classify_speaker_side(label) != SpeakerSide::Unknown;
    // A name counts as a label only after a time code, since prose often has a capitalised word
    // before a colon. "[0:12] Anna Bell: Hello" gets the label "Anna Bell", while the same line
    // without its time stays whole under "Transcript". Known sides and "Speaker 1" need no time.
    if (known_side || is_two_digit_speaker_label(label) || (timecode && is_name_label(label))) {
      return labelled_passage(std::string(label), trimmed_text(rest.substr(colon + 1)), std::move(timecode));
    }
  }
  return labelled_passage(std::string(kUnlabelledPassageLabel), std::string(rest), std::move(timecode));
}

std::vector<TranscriptPassage> read_block_passages(const std::vector<std::string_view>& lines) {
  std::vector<TranscriptPassage> passages;
  std::string block;
  // Runs at each blank line and once more after the loop, because the last block may have no blank
  // line after it. Several blank lines in a row find the block empty and add nothing.
  auto end_block = [&] {
    if (!block.empty()) passages.push_back(block_passage(block));
    block.clear();
  };
  for (std::string_view line : lines) {
    if (is_unicode_blank(line)) {
      end_block();
      continue;
    }
    if (!block.empty()) block.push_back('\n');
    block.append(line);
  }
  end_block();
  return passages;
}

bool is_plain_prose(const std::vector<TranscriptPassage>& passages) {
  for (const TranscriptPassage& passage : passages) {
    // One label or one time code anywhere is enough to make the whole text a passage transcript.
    if (passage.label != kUnlabelledPassageLabel || passage.timecode) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<TranscriptPassage>> read_transcript_passages(std::string_view text) {
  std::vector<TranscriptPassage> passages = read_json_passages(text);
  if (passages.empty()) {
    const std::vector<std::string_view> lines = passage_text_lines(text);
    passages = read_column_passages(lines);
    if (passages.empty()) passages = read_block_passages(lines);
  }
  // JSON passages take this test too: a list whose elements have neither speaker nor time gives no
  // result, and the other readers are not tried on it.
  if (passages.empty() || is_plain_prose(passages)) return std::nullopt;
  return passages;
}

}  // namespace murmlet
