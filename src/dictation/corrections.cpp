/*
 * Finds the one short spelling change between a text and its edited form, and stores pairs of
 * heard and written phrases in the vocabulary. Both jobs place a word's edge by the same test,
 * whether a character is alphabetic or numeric. Deriving a pair works on strings alone; learning
 * one holds the store lock from reading the record until the vocabulary is saved. The word lists
 * are views into the compared texts, so those texts must outlive them.
 */
#include "dictation/corrections.h"

#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "dictation/learning.h"

namespace murmlet {

namespace {

bool is_letter_or_number(char32_t c) { return is_unicode_alphabetic(c) || is_unicode_numeric(c); }

// The character that ends right before byte `end` of `text` (end > 0).
Utf8Char char_before(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes, at most to 4 bytes, the longest UTF-8 character. For a
  // two-byte é it starts on the second byte and moves back once.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && !is_char_boundary(text, start)) --start;
  Utf8Char found = decode_utf8_char(text, start);
  // A character that does not end exactly at `end` means broken bytes. One byte is then given back
  // as a replacement character, so that a caller walking backwards still moves on.
  if (start + found.length != end) return Utf8Char{U'\uFFFD', 1};
  return found;
}

// `word` without the characters before its first and after its last letter or number.
std::string_view strip_to_letters_and_numbers(std::string_view word) {
  // Only the ends are trimmed: (don't) becomes don't with its apostrophe kept, and a word of
  // punctuation alone becomes an empty view.
  std::size_t begin = 0;
  while (begin < word.size()) {
    Utf8Char c = decode_utf8_char(word, begin);
    if (is_letter_or_number(c.value)) break;
    begin += c.length;
  }
  std::size_t end = word.size();
  while (end > begin) {
    Utf8Char c = char_before(word, end);
    if (is_letter_or_number(c.value)) break;
    end -= c.length;
  }
  return word.substr(begin, end - begin);
}

// A word that strips to nothing keeps its place as an empty view. A lone dash therefore counts as
// a word when the two texts are compared.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view word : split_at_unicode_white_space(text)) words.push_back(strip_to_letters_and_numbers(word));
  return words;
}

// Joins the words in [begin, end) with single spaces; an empty range gives an empty string.
std::string join_words(const std::vector<std::string_view>& words, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t index = begin; index < end; ++index) {
    if (index > begin) joined += ' ';
    joined += words[index];
  }
  return joined;
}

}  // namespace

// Strips the common words from both ends and takes what is left as the change. From "we recieve
// mail" to "we receive mail" the prefix is 1 and the suffix 1, leaving recieve and receive. Words
// are compared exactly, so a change of case counts as a change at this point.
std::optional<DerivedCorrection> derive_learned_corrections(std::string_view published, std::string_view corrected) {
  if (trim_unicode_white_space(published) == trim_unicode_white_space(corrected)) return std::nullopt;
  auto has_line_break = [](std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; };
  if (has_line_break(published) || has_line_break(corrected)) return std::nullopt;

  const std::vector<std::string_view> before = words_of(published);
  const std::vector<std::string_view> after = words_of(corrected);
  if (before.empty() || after.empty()) return std::nullopt;
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t prefix = 0;
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  // Bounded by the shorter text less the prefix, so that no word is counted from both ends. "very
  // very good" against "very good" gives prefix 1 and suffix 1, leaving "very" against nothing.
  std::size_t suffix = 0;
  while (prefix + suffix < shorter && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  // The change needs unchanged words around it to be told from a rewrite.
  if (prefix + suffix < 2) return std::nullopt;

  DerivedCorrection pair{join_words(before, prefix, before.size() - suffix),
                         join_words(after, prefix, after.size() - suffix)};
  // A mere insertion or deletion leaves one side empty, and there is no pair to learn from it.
  if (is_unicode_blank(pair.heard) || is_unicode_blank(pair.written)) return std::nullopt;
  if (equals_ignoring_ascii_case(pair.heard, pair.written)) return std::nullopt;
  if (!is_short_spelling_correction(pair.heard, pair.written)) return std::nullopt;
  return pair;
}

// Both texts are lowercased first, and all positions refer to the lowercased copy, whose length
// may differ from the original's. "art" is found in "art." but not in "start".
bool contains_whole_phrase(std::string_view text, std::string_view phrase) {
  const std::string haystack = unicode_lowercase(text);
  const std::string needle = unicode_lowercase(phrase);
  // Goes on one byte after a rejected match, since a later occurrence may stand alone: in "start
  // art" the second one counts.
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    if (!is_char_boundary(haystack, at)) continue;
    const std::size_t end = at + needle.size();
    // The test for position 0 comes first because char_before needs at least one byte before it.
    const bool open_before = at == 0 || !is_letter_or_number(char_before(haystack, at).value);
    const bool open_after = end >= haystack.size() || !is_letter_or_number(decode_utf8_char(haystack, end).value);
    if (open_before && open_after) return true;
  }
  return false;
}

Result<std::vector<VocabularyEntry>> learn_correction(const DataStore& store, std::string_view id,
                                                      std::string_view heard, std::string_view written) {
  MURMLET_TRY_VOID(validate_record_id(id));
  // Held until the function returns, so that no other holder of the lock can change the vocabulary
  // between the read and the write below.
  auto held = MURMLET_TRY(lock_data_store(store));
  DictationRecord record = MURMLET_TRY(read_dictation_record(store, id));
  const std::string_view heard_phrase = trim_unicode_white_space(heard);
  const std::string_view written_phrase = trim_unicode_white_space(written);
  // Checked against the raw text of the record, not against an edited form. The blank test comes
  // first, so the search never gets an empty phrase.
  if (is_unicode_blank(heard_phrase) || !contains_whole_phrase(record.raw, heard_phrase)) {
    return fail(std::string(kHeardPhraseNotInDictationMessage));
  }
  std::vector<VocabularyEntry> entries = MURMLET_TRY(read_vocabulary_file(store));
  auto same_heard = [&](const VocabularyEntry& entry) { return equals_ignoring_ascii_case(entry.heard, heard_phrase); };
  if (auto found = std::ranges::find_if(entries, same_heard); found != entries.end()) {
    // The heard phrase matches regardless of ASCII case, but the spelling must be identical; a
    // different one is refused rather than overwritten.
    if (found->written != written_phrase) return fail(std::string(kHeardPhraseSpelledOtherwiseMessage));
    found->enabled = true;
  } else {
    entries.push_back(VocabularyEntry{.id = new_random_id(),
                                      .heard = std::string(heard_phrase),
                                      .written = std::string(written_phrase),
                                      .enabled = true,
                                      .scope = std::nullopt});
  }
  // The whole list is validated after the change and before the write, so an entry that breaks the
  // rules never reaches the file.
  MURMLET_TRY_VOID(validate_vocabulary(entries));
  MURMLET_TRY_VOID(
      write_vocabulary_json(store, vocabulary_file_path(store),
                            VocabularyFile{.schema_version = kVocabularySchemaVersion, .entries = entries}));
  return entries;
}

Result<json::Record> write_learn_correction_reply(const Result<SavedCorrection>& result) {
  if (!result) return std::unexpected(result.error());
  json::Record reply = json::Record::object();
  reply["record"] = serialize_dictation_record(result->record);
  reply["learnedCount"] = result->learned_count;
  return reply;
}

}  // namespace murmlet
