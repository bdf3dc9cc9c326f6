/*
 * Keeps the learned spellings as one JSON list in the data store and decides whether an entry fits
 * a given text. get_learning and save_learning take the store's lock and work on the whole list,
 * which is validated when it is read and again before it is written. An entry is either saved by
 * hand, with no sources, or derived from dictation records; pruning drops a derived entry once
 * none of its sources can be read. Matching needs no store: it looks at the words around each
 * occurrence of the phrase.
 */
#include "dictation/learning.h"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unordered_set>
#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "dictation/dictation_history.h"
#include "platform/files.h"
#include "store/settings.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProvenanceMessage =
    "Keep source-derived learning separate from independently saved vocabulary.";

// The instruction and quantity words: a correction that touches one could change what the user
// asked for, so it is never learned.
constexpr std::array<std::string_view, 87> kInstructionAndQuantityWords = {
    "no",       "if",       "or",       "do",       "on",        "not",       "all",      "any",      "and",
    "can",      "may",      "off",      "one",      "two",       "six",       "ten",      "none",     "only",
    "cant",     "dont",     "does",     "must",     "will",      "wont",      "deny",     "stop",     "keep",
    "save",     "send",     "open",     "zero",     "four",      "five",      "nine",     "half",     "days",
    "feet",     "never",    "would",    "until",    "allow",     "start",     "close",    "three",    "seven",
    "eight",    "forty",    "fifty",    "sixty",    "hours",     "meter",     "grams",    "unless",   "cannot",
    "should",   "enable",   "delete",   "remove",   "eleven",    "twelve",    "twenty",   "thirty",   "eighty",
    "ninety",   "meters",   "liters",   "inches",   "disable",   "fifteen",   "sixteen",  "seventy",  "hundred",
    "million",  "billion",  "quarter",  "percent",  "seconds",   "minutes",   "increase", "decrease", "thirteen",
    "fourteen", "eighteen", "nineteen", "thousand", "seventeen", "kilograms",
};

// The relative words: directions, order and dates, which a correction must not swap either.
constexpr std::array<std::string_view, 46> kRelativeWords = {
    "left",     "right",     "up",        "down",     "above",    "below",    "top",       "bottom",
    "front",    "back",      "forward",   "backward", "north",    "south",    "east",      "west",
    "before",   "after",     "next",      "previous", "first",    "second",   "third",     "today",
    "tomorrow", "yesterday", "morning",   "evening",  "monday",   "tuesday",  "wednesday", "thursday",
    "friday",   "saturday",  "sunday",    "january",  "february", "march",    "april",     "june",
    "july",     "august",    "september", "october",  "november", "december",
};

// The one scope whose words are not looked for themselves: it stands for any talk about models.
constexpr std::string_view kModelDiscussionScope = "ai model discussion";
constexpr std::array<std::string_view, 7> kModelWords = {"llm",       "asr",        "model",     "models",
                                                         "inference", "checkpoint", "parameters"};

constexpr std::size_t kShortSpellingMaxBytes = 64;
constexpr std::size_t kShortSpellingMaxWords = 3;
constexpr std::size_t kShortSpellingMinLetters = 3;
constexpr std::size_t kScopeWordMinBytes = 3;
constexpr std::size_t kContextWords = 4;

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

// The code point at `offset`, and the offset after it; an invalid byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& offset) {
  // U8_NEXT reads a byte before it compares the index with the length, so the caller must keep the
  // offset below the size of the text.
  UChar32 c = 0;
  auto index = static_cast<std::int32_t>(offset);
  U8_NEXT(text.data(), index, static_cast<std::int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(index);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t previous_code_point(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  auto index = static_cast<std::int32_t>(offset);
  U8_PREV(text.data(), 0, index, c);
  offset = static_cast<std::size_t>(index);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  std::size_t word_start = std::string_view::npos;
  while (offset < text.size()) {
    std::size_t here = offset;
    char32_t c = next_code_point(text, offset);
    if (is_unicode_white_space(c)) {
      // The word is cut at `here`, the offset before the white space, since next_code_point has
      // already moved past it. In "a  b" the second space finds no open word and adds nothing.
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// `word` without the characters at either end that are neither letters nor numbers.
std::string_view strip_to_alphanumeric(std::string_view word) {
  // Trims whole code points from both ends and leaves the inside alone: "(well-known)," becomes
  // "well-known". For "--" `start` reaches the end, the second loop does not run and the result is
  // empty.
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t after = start;
    if (is_alphanumeric(next_code_point(word, after))) break;
    start = after;
  }
  std::size_t end = word.size();
  while (end > start) {
    std::size_t before = end;
    if (is_alphanumeric(previous_code_point(word, before))) break;
    end = before;
  }
  return word.substr(start, end - start);
}

// The words of `text`, stripped and lower-cased, an emptied word kept in its place.
std::vector<std::string> word_tokens(const std::vector<std::string_view>& words) {
  std::vector<std::string> tokens;
  tokens.reserve(words.size());
  // Each word gives one token, so an index into the tokens also names the raw word, whose
  // punctuation learned_entry_applies still needs.
  for (std::string_view word : words) tokens.push_back(unicode_lowercase(strip_to_alphanumeric(word)));
  return tokens;
}

std::size_t character_count(std::string_view text) { return code_points(text).size(); }

// A text field that is trimmed before it is checked: non-empty, within the byte limit and free of
// control characters. The character limit is a separate rule with its own message.
bool is_valid_trimmed_text(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= kLearnedTextMaxBytes && !has_control_character(trimmed);
}

bool is_listed_word(std::string_view lower_word) {
  // The word must already be lower case. It needs to stand in one table only: "may" is among the
  // instruction words and is left out of the months.
  return std::ranges::find(kInstructionAndQuantityWords, lower_word) != kInstructionAndQuantityWords.end() ||
         std::ranges::find(kRelativeWords, lower_word) != kRelativeWords.end();
}

// The first of the short-spelling rules, for one of the two texts.
bool is_plain_short_phrase(std::string_view text) {
  if (text.size() > kShortSpellingMaxBytes || is_unicode_blank(text)) return false;
  std::vector<std::string_view> words = split_at_white_space(text);
  if (words.size() > kShortSpellingMaxWords) return false;
  for (char32_t c : code_points(text)) {
    // The ASCII space is the one character allowed besides letters, so digits, tabs, hyphens and
    // apostrophes refuse the phrase: "don't" fails here, while "dont" fails on the word list
    // below.
    if (c != U' ' && !is_alphabetic(c)) return false;
  }
  return std::ranges::none_of(words, [](std::string_view word) { return is_listed_word(unicode_lowercase(word)); });
}

// The letters of `text`, each replaced by its own lower-case form.
std::u32string lower_case_letters(std::string_view text) {
  std::u32string letters;
  for (char32_t c : code_points(text)) {
    if (!is_alphabetic(c)) continue;
    icu::UnicodeString lower(static_cast<UChar32>(c));
    lower.toLower(icu::Locale::getRoot());
    // A lower-case form can hold more than one code point, as for U+0130, and a code point can
    // take two UTF-16 units, so the index moves by code points.
    for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
      letters.push_back(static_cast<char32_t>(lower.char32At(i)));
    }
  }
  return letters;
}

std::size_t levenshtein_distance(const std::u32string& a, const std::u32string& b) {
  // Keeps a single row of the edit distance table: row[j] is the distance from the part of `a`
  // read so far to the first j letters of `b`. For "cat" and "cut" the row goes 0 1 2 3, then 1 0
  // 1 2, then 2 1 1 2, then 3 2 2 1, and its last number, 1, is the answer.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      std::size_t above = row[j];
      std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string without_white_space(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_at_white_space(text)) joined += word;
  return joined;
}

Result<void> validate_provenance(const LearnedEntry& entry) {
  // The two origins must not mix: a manual entry is pinned and has no sources, while a derived one
  // is an unpinned correction with at least one source. Any other source type is refused.
  if (entry.source_type == kManualSource) {
    if (!entry.source_ids.empty() || !entry.user_pinned) return fail(std::string(kProvenanceMessage));
    return ok();
  }
  if (entry.source_type == kDictationCorrectionSource) {
    if (entry.source_ids.empty() || entry.user_pinned || entry.kind != LearnedEntryKind::Correction) {
      return fail(std::string(kProvenanceMessage));
    }
    return ok();
  }
  return fail(std::string(kProvenanceMessage));
}

json::Decoded<LearningFile> decode_learning_file(const json::Value& value) {
  LearningFile file;
  json::ObjectReader reader(value);
  reader.required("schemaVersion", file.schema_version);
  reader.required("entries", file.entries, json::array_of(decode_learned_entry));
  if (auto error = reader.finish()) return std::unexpected(*error);
  return file;
}

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Blank text counts as absent, so a correction saved with a blank heard phrase is later refused
  // for having none.
  std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool same_provenance(const LearnedEntry& a, const LearnedEntry& b) {
  return a.source_ids == b.source_ids && a.source_type == b.source_type && a.user_pinned == b.user_pinned;
}

}  // namespace

std::string default_learned_source_type() { return std::string(kDictationCorrectionSource); }

fs::path learning_file_path(const DataStore& store) { return data_root(store) / "learning.json"; }

json::Record learned_entry_to_json(const LearnedEntry& entry) {
  // The key names must match those decode_learned_entry reads. An absent heard phrase or scope is
  // written as null, which the decoder accepts for these two fields.
  json::Record value = json::Record::object();
  value["id"] = entry.id;
  value["kind"] = json::enum_text(entry.kind, kLearnedEntryKindNames);
  value["text"] = entry.text;
  value["heard"] = entry.heard ? json::Record(*entry.heard) : json::Record(nullptr);
  value["scope"] = entry.scope ? json::Record(*entry.scope) : json::Record(nullptr);
  value["sourceIds"] = entry.source_ids;
  value["sourceType"] = entry.source_type;
  value["enabled"] = entry.enabled;
  value["userPinned"] = entry.user_pinned;
  return value;
}

json::Decoded<LearnedEntryKind> decode_learned_entry_kind(const json::Value& value) {
  return json::decode_word_variant<LearnedEntryKind>(value, kLearnedEntryKindNames);
}

json::Decoded<LearnedEntry> decode_learned_entry(const json::Value& value) {
  LearnedEntry entry;
  // Set before reading, so an entry without sourceType counts as derived from a dictation; a new
  // manual entry must therefore name its type.
  entry.source_type = default_learned_source_type();
  json::ObjectReader reader(value);
  reader.optional("id", entry.id);
  reader.optional("kind", entry.kind, decode_learned_entry_kind);
  reader.optional("text", entry.text);
  reader.optional("heard", entry.heard, json::Null::Allowed);
  reader.optional("scope", entry.scope, json::Null::Allowed);
  reader.optional("sourceIds", entry.source_ids);
  reader.optional("sourceType", entry.source_type);
  reader.optional("enabled", entry.enabled);
  reader.optional("userPinned", entry.user_pinned);
  if (auto error = reader.finish()) return std::unexpected(*error);
  return entry;
}

Result<std::vector<LearnedEntry>> read_learning_file(const DataStore& store) {
  fs::path path = learning_file_path(store);
  // A missing file means an empty list. This matches write_learning_file, where an empty list
  // removes the file.
  if (!platform::file_status(path, platform::FollowLinks::Yes)) return std::vector<LearnedEntry>{};
  LearningFile file = MURMLET_TRY(read_confined_data_file<LearningFile>(store, path, &decode_learning_file));
  if (file.schema_version != kLearningSchemaVersion) {
    return fail("This learning file uses an unsupported schema version.");
  }
  MURMLET_TRY_VOID(validate_learned_entries(file.entries));
  return std::move(file.entries);
}

Result<void> write_learning_file(const DataStore& store, const std::vector<LearnedEntry>& entries) {
  // Validation comes first, so a refused list leaves the file as it was.
  MURMLET_TRY_VOID(validate_learned_entries(entries));
  fs::path path = learning_file_path(store);
  if (entries.empty()) return remove_owned_data_file(store, path);
  json::Record list = json::Record::array();
  for (const LearnedEntry& entry : entries) list.push_back(learned_entry_to_json(entry));
  json::Record file = json::Record::object();
  file["schemaVersion"] = kLearningSchemaVersion;
  file["entries"] = std::move(list);
  return write_json_record_file(store, path, file);
}

// Checks the rules between entries as well as each entry's own. `ids` holds views into `entries`,
// so the list must not change while the loop runs.
Result<void> validate_learned_entries(const std::vector<LearnedEntry>& entries) {
  if (entries.size() > kLearnedMaxEntries) return fail("Learned memory is limited to 256 entries.");
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> enabled_corrections;
  for (const LearnedEntry& entry : entries) {
    if (!ids.insert(entry.id).second) return fail("Learned entry identifiers must be unique.");
    MURMLET_TRY_VOID(validate_learned_entry(entry));
    // Disabled entries and other kinds may overlap. Two enabled corrections for "Colour" and
    // "colour" in one scope clash, even with the same text, because the key leaves the text out.
    if (!entry.enabled || entry.kind != LearnedEntryKind::Correction) continue;
    // A NUL cannot occur in either part (control characters are refused), so it separates them.
    std::string key = unicode_lowercase(entry.heard.value_or("")) + '\0' + unicode_lowercase(entry.scope.value_or(""));
    if (!enabled_corrections.insert(std::move(key)).second) {
      return fail("Resolve conflicting corrections within the same scope before enabling them.");
    }
  }
  return ok();
}

// The first rule broken gives the message. White space around the text and the heard phrase is
// left out of their length checks, but the entry itself is not changed.
Result<void> validate_learned_entry(const LearnedEntry& entry) {
  if (!validate_record_id(entry.id)) return fail("Invalid learned entry identifier.");

  std::string_view text = trim_unicode_white_space(entry.text);
  if (!is_valid_trimmed_text(text)) {
    return fail("Learned text must contain between 1 and 4,096 bytes without control characters.");
  }
  if (character_count(text) > kLearnedTextMaxChars) {
    return fail(
        "Learned entries are limited to 120 characters; save longer edits as explicit vocabulary or keep them in the "
        "record.");
  }

  if (!entry.heard) {
    // The call to is_short_spelling_correction further down dereferences the heard phrase and
    // depends on this check.
    if (entry.kind == LearnedEntryKind::Correction) return fail("Correction entries require a heard phrase.");
  } else {
    std::string_view heard = trim_unicode_white_space(*entry.heard);
    if (!is_valid_trimmed_text(heard)) {
      return fail("Learned heard phrase must contain between 1 and 4,096 bytes without control characters.");
    }
    if (character_count(heard) > kLearnedTextMaxChars)
      return fail("Learned heard phrases are limited to 120 characters.");
  }

  if (entry.scope && (entry.scope->size() > kLearnedScopeMaxBytes || has_control_character(*entry.scope))) {
    return fail("Learned scopes must be 1,024 bytes or fewer without control characters.");
  }

  if (is_unicode_blank(entry.source_type) || entry.source_type.size() > kLearnedSourceTypeMaxBytes ||
      has_control_character(entry.source_type)) {
    return fail("Learned source type must be 1-64 bytes without control characters.");
  }

  if (entry.source_ids.size() > kLearnedMaxSources) return fail("Learned entries track at most 32 source records.");
  for (const std::string& source : entry.source_ids) {
    if (!validate_record_id(source)) return fail("Invalid learned source identifier.");
  }

  MURMLET_TRY_VOID(validate_provenance(entry));
  // A canonical entry may differ from its heard form only in case and white space, as "Data Base"
  // and "database" do.
  if (entry.kind == LearnedEntryKind::Canonical && canonical_spelling_differs(entry.heard, entry.text)) {
    return fail("Canonical entries supply spelling. Use a scoped correction for a different heard form.");
  }
  if (entry.kind != LearnedEntryKind::Correction) return ok();
  if (!is_short_spelling_correction(*entry.heard, text)) {
    return fail("Learn a short spelling correction, not a quantity or instruction change.");
  }
  return ok();
}

bool is_short_spelling_correction(std::string_view heard, std::string_view written) {
  // Both texts must pass, so a listed word can be neither replaced nor brought in.
  if (!is_plain_short_phrase(heard) || !is_plain_short_phrase(written)) return false;
  std::u32string heard_letters = lower_case_letters(heard);
  std::u32string written_letters = lower_case_letters(written);
  if (heard_letters.size() < kShortSpellingMinLetters || written_letters.size() < kShortSpellingMinLetters)
    return false;
  std::size_t longer = std::max(heard_letters.size(), written_letters.size());
  // One edit is allowed for every three letters of the longer text, at most three. "colour" and
  // "color" have 6 and 5 letters, so two edits are allowed and one is needed; "cat" and "dog"
  // allow one and need three. The minimum of three letters above keeps the allowance from being
  // zero.
  std::size_t allowed = std::min<std::size_t>(longer / 3, 3);
  return levenshtein_distance(heard_letters, written_letters) <= allowed;
}

bool canonical_spelling_differs(const std::optional<std::string>& heard, std::string_view text) {
  if (!heard) return false;
  return unicode_lowercase(without_white_space(*heard)) != unicode_lowercase(without_white_space(text));
}

// Gives one answer for the whole text: the phrase must occur, and each occurrence must have its
// scope nearby. With heard "lama", text "llama" and scope "ai model discussion", "the lama model
// is fast" qualifies, since "model" is within four words of "lama".
bool learned_entry_applies(std::string_view text, const LearnedEntry& entry) {
  if (!entry.enabled) return false;
  if (entry.kind != LearnedEntryKind::Correction && entry.kind != LearnedEntryKind::Canonical) return false;
  if (!validate_learned_entry(entry)) return false;

  std::string_view phrase;
  if (entry.heard) {
    phrase = *entry.heard;
  } else if (entry.kind == LearnedEntryKind::Canonical) {
    // A canonical entry without a heard form looks for its own spelling, compared without regard
    // to case.
    phrase = entry.text;
  } else {
    return false;
  }
  if (is_unicode_blank(phrase) || !entry.scope) return false;

  std::vector<std::string> phrase_tokens = word_tokens(split_at_white_space(phrase));
  std::vector<std::string> scope_tokens = word_tokens(split_at_white_space(*entry.scope));
  if (phrase_tokens.empty() || scope_tokens.empty()) return false;
  std::string joined_scope;
  for (const std::string& token : scope_tokens) joined_scope += (joined_scope.empty() ? "" : " ") + token;
  const bool model_discussion = joined_scope == kModelDiscussionScope;
  // The special scope is exempt, since "ai" has only two bytes. In another scope a single short
  // word such as "of" rules the entry out, as does a word emptied by stripping.
  if (!model_discussion &&
      std::ranges::any_of(scope_tokens, [](const std::string& token) { return token.size() < kScopeWordMinBytes; })) {
    return false;
  }

  std::vector<std::string_view> raw_words = split_at_white_space(text);
  std::vector<std::string> tokens = word_tokens(raw_words);
  auto ends_sentence = [&](std::size_t index) {
    return raw_words[index].find_first_of(".?!;") != std::string_view::npos;
  };

  bool found = false;
  // Written as a sum because subtracting from the unsigned size would wrap when the text is
  // shorter than the phrase.
  for (std::size_t start = 0; start + phrase_tokens.size() <= tokens.size(); ++start) {
    if (!std::equal(phrase_tokens.begin(), phrase_tokens.end(), tokens.begin() + static_cast<std::ptrdiff_t>(start))) {
      continue;
    }
    found = true;
    std::vector<std::string_view> context;
    for (std::size_t back = 1; back <= kContextWords && back <= start; ++back) {
      std::size_t index = start - back;
      // Going back, a word that ends a sentence belongs to the one before and is left out. In "Mix
      // the paint. The colour fades" the context of "colour" gets "the" but not "paint".
      if (ends_sentence(index)) break;
      context.push_back(tokens[index]);
    }
    const std::size_t last = start + phrase_tokens.size() - 1;
    // Going forward, the word that ends the sentence still belongs to it and is added before the
    // loop stops. If the phrase's own last word ends the sentence, nothing after it counts.
    if (!ends_sentence(last)) {
      for (std::size_t index = last + 1; index <= last + kContextWords && index < tokens.size(); ++index) {
        context.push_back(tokens[index]);
        if (ends_sentence(index)) break;
      }
    }
    auto in_context = [&](std::string_view word) { return std::ranges::find(context, word) != context.end(); };
    // An ordinary scope needs all its words in the context; the model scope needs just one of
    // kModelWords.
    const bool near_scope = model_discussion ? !context.empty() && std::ranges::any_of(kModelWords, in_context)
                                             : std::ranges::all_of(scope_tokens, in_context);
    // One occurrence outside the scope refuses the entry for the whole text, even if others fit.
    if (!near_scope) return false;
  }
  return found && !is_unicode_blank(entry.text);
}

// get_learning holds the data store's lock around this read, change and write. The list is written
// back even when nothing was dropped.
Result<std::vector<LearnedEntry>> prune_learned_entries(const DataStore& store) {
  std::vector<LearnedEntry> entries = MURMLET_TRY(read_learning_file(store));
  for (LearnedEntry& entry : entries) {
    std::erase_if(entry.source_ids, [&](const std::string& id) { return !read_dictation_record(store, id); });
  }
  // Runs after the ids are thinned out: a derived entry left without sources would fail validation
  // in the write below. Manual entries have no sources by rule and are kept.
  std::erase_if(entries, [](const LearnedEntry& entry) {
    return entry.source_ids.empty() && entry.source_type != kManualSource;
  });
  MURMLET_TRY_VOID(write_learning_file(store, entries));
  return entries;
}

Result<std::vector<LearnedEntry>> get_learning(const DataStore& store) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  return prune_learned_entries(store);
}

Result<std::vector<LearnedEntry>> save_learning(const DataStore& store, std::vector<LearnedEntry> entries) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  // The given list replaces the stored one, so an entry left out of it is deleted. The stored list
  // serves to check that known ids still exist and keep their origin.
  std::vector<LearnedEntry> stored = MURMLET_TRY(read_learning_file(store));
  for (LearnedEntry& entry : entries) {
    entry.text = std::string(trim_unicode_white_space(entry.text));
    entry.heard = trimmed_or_absent(entry.heard);
    entry.scope = trimmed_or_absent(entry.scope);
    if (entry.id.empty()) {
      // An empty id marks a new entry. Only a pinned manual one may be added this way, and its id
      // is made here.
      if (!entry.source_ids.empty() || entry.source_type != kManualSource || !entry.user_pinned) {
        return fail("New manual learning must be explicitly saved without source references.");
      }
      entry.id = new_random_id();
    } else {
      auto match = std::ranges::find(stored, entry.id, &LearnedEntry::id);
      if (match == stored.end()) return fail("This learned entry was deleted. Reload Vocabulary before saving.");
      if (!same_provenance(entry, *match)) {
        return fail("Learning provenance cannot be changed. Save an independent vocabulary entry explicitly.");
      }
    }
    for (const std::string& source : entry.source_ids) MURMLET_TRY(read_dictation_record(store, source));
  }
  MURMLET_TRY_VOID(validate_learned_entries(entries));
  // Moves after the checks above have passed but before the write, so a failed write still leaves
  // the revision changed.
  store.revision->fetch_add(1);
  MURMLET_TRY_VOID(write_learning_file(store, entries));
  return entries;
}

Result<void> reset_learning(const DataStore& store, bool confirmed) {
  if (!confirmed) return fail("Confirm removal of learned entries first.");
  auto guard = MURMLET_TRY(lock_data_store(store));
  store.revision->fetch_add(1);
  // The file is removed without being decoded, so one with an unsupported schema version can be
  // cleared too.
  return remove_owned_data_file(store, learning_file_path(store));
}

Result<json::Record> learned_entries_to_json(const Result<std::vector<LearnedEntry>>& entries) {
  // Takes the whole Result so that the answer of get_learning or save_learning can be passed in
  // directly; an error goes through unchanged.
  if (!entries) return std::unexpected(entries.error());
  json::Record list = json::Record::array();
  for (const LearnedEntry& entry : *entries) list.push_back(learned_entry_to_json(entry));
  return list;
}

}  // namespace murmlet
