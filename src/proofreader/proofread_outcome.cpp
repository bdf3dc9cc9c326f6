/*
 * Decides whether a chat model's answer may stand in for the text it was asked to proofread. The
 * checks run in a fixed order and the first that fails names the reason: the shape of the JSON
 * response, signs of chat or tool output, em dashes and line breaks, numbers and addresses, and
 * last an alignment of the two word lists that limits how much was edited. The text checks compare
 * the answer with the input, so what the user already wrote is not held against the answer. An
 * answer identical to the input skips them. The two compiled patterns are the only state kept
 * between calls.
 */
#include "proofreader/proofread_outcome.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be defined before pcre2.h is included: it makes the unsuffixed pcre2_ names stand for the
// 8-bit library, which reads UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/fatal.h"
#include "base/text_unicode.h"
#include "base/text_utf8.h"

namespace murmlet::proofreader {

namespace {

constexpr std::string_view kRejected = "rejected";

// Digit groups joined by single separators form one match, so "12:30" and "1,000" are compared
// whole, while the full stop in "costs 12." stays outside.
constexpr const char* kNumberPattern = R"(\p{N}+(?:[.,:/-]\p{N}+)*)";
constexpr const char* kProtectedTextPattern =
    R"((?i)(?:[a-z][a-z0-9+.-]*://|www\.)[^\s<>\x22]+|[\w.!#$%&'*+/=?^`{|}~-]+@[\w.-]+\.[\p{L}]{2,}|)"
    R"(\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?:[/?#][^\s<>\x22]*)?)";

// The backtracking engine can spend time quadratic in a long run of word characters that almost
// forms an address. The limit bounds the work of one attempt: about 1.5 steps per character of
// such a run, so only a run of several hundred characters without a space reaches it, which no
// dictation holds; an answer that reaches it is refused, never waved through.
constexpr std::uint32_t kPatternMatchLimit = 1'000;
// Bounds nested backtracking in the interpreter; JIT-compiled matching ignores this limit and
// heeds only the match limit.
constexpr std::uint32_t kPatternDepthLimit = 1'000;

// Lower-case markers of reasoning, tool or code output, counted in the untrimmed texts.
constexpr std::array<std::string_view, 13> kMarkers = {
    "<think",      "</think", "<analysis", "</analysis", "<reasoning", "</reasoning", "[analysis]",
    "[reasoning]", "<tool",   "</tool",    "[tool",      "<|",         "```"};

// Commentary about the proofreading itself, counted in the trimmed texts.
constexpr std::array<std::string_view, 10> kPreambles = {"corrected spelling",
                                                         "spelling corrected",
                                                         "grammar corrected",
                                                         "no changes needed",
                                                         "no corrections needed",
                                                         "changes made:",
                                                         "i corrected",
                                                         "i fixed",
                                                         "note:",
                                                         "explanation:"};

// How chat answers open when they talk to the user instead of returning the text.
constexpr std::array<std::string_view, 19> kOpenings = {"here is",
                                                        "here's",
                                                        "sure,",
                                                        "sure!",
                                                        "certainly",
                                                        "corrected text:",
                                                        "proofread text:",
                                                        "proofread version:",
                                                        "corrected version:",
                                                        "answer:",
                                                        "reasoning:",
                                                        "analysis:",
                                                        "final:",
                                                        "assistant:",
                                                        "i can't",
                                                        "i cannot",
                                                        "i'd be happy",
                                                        "as an ai"};

struct WrappingPair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<WrappingPair, 4> kWrappingPairs = {{
    {"\"", "\""},
    {"'", "'"},
    {"\u201C", "\u201D"},
    {"\u2018", "\u2019"},
}};

constexpr std::string_view kEmDash = "\u2014";

// These limits apply to a run of edits, meaning the words deleted and added between two words the
// texts share.
constexpr std::size_t kMaxEditRunAdded = 3;
// Applies only when the run also adds a word: four words replaced by one are refused, while four
// words simply dropped fall under kMaxDeletionRun.
constexpr std::size_t kMaxReplacedRunDeleted = 3;
constexpr std::size_t kMaxDeletionRun = 8;
constexpr std::size_t kDeletionShareDivisor = 5;

struct GuardPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* limits = nullptr;
};

// The patterns are constants, so a failure to compile is a fault in the program and ends it.
// PCRE2_UTF matches whole characters instead of bytes, and PCRE2_UCP lets \w, \s and \b follow
// Unicode, so an accented letter counts as part of a word.
GuardPattern compile_guard_pattern(const char* pattern, std::string_view failure) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  pcre2_match_context* limits = pcre2_match_context_create(nullptr);
  if (code == nullptr || limits == nullptr) end_process_after_fault(failure);
  // The interpreter gives the same matches where the JIT is not available.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_set_match_limit(limits, kPatternMatchLimit);
  pcre2_set_depth_limit(limits, kPatternDepthLimit);
  return GuardPattern{code, limits};
}

// Compiled on first use and shared read-only by every thread for the life of the process.
const GuardPattern& number_pattern() {
  static const GuardPattern pattern = compile_guard_pattern(kNumberPattern, "number pattern");
  return pattern;
}
const GuardPattern& protected_text_pattern() {
  static const GuardPattern pattern = compile_guard_pattern(kProtectedTextPattern, "protected text pattern");
  return pattern;
}

// Every match of `pattern` in `text`, in order, or nothing when the engine gave up (its limits,
// text that is not UTF-8).
std::optional<std::vector<std::string_view>> find_all_matches(const GuardPattern& pattern, std::string_view text) {
  // Frees the match data on every way out of the function, including the early returns.
  struct MatchData {
    pcre2_match_data* data;
    ~MatchData() { pcre2_match_data_free(data); }
  } match{pcre2_match_data_create_from_pattern(pattern.code, nullptr)};
  if (match.data == nullptr) return std::nullopt;
  std::vector<std::string_view> found;
  PCRE2_SIZE at = 0;
  // The text's UTF-8 is checked once, on the first call; later calls start at match ends, which
  // are character boundaries.
  std::uint32_t options = 0;
  while (at <= text.size()) {
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, options,
                               match.data, pattern.limits);
    // PCRE2_ERROR_NOMATCH is negative too, so it has to be told apart before the general error
    // test; otherwise a text without matches would count as a failure.
    if (rc == PCRE2_ERROR_NOMATCH) return found;
    if (rc < 0) return std::nullopt;
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    // The first two offsets are the byte range of the whole match: in "at 12:30" they are 3 and 8.
    // The view points into `text` and must not outlive it.
    found.push_back(text.substr(ovector[0], ovector[1] - ovector[0]));
    if (ovector[1] > ovector[0]) {
      at = ovector[1];
    } else {
      // Neither pattern matches an empty text; stepping one character on keeps the loop finite if
      // one ever did.
      if (ovector[1] >= text.size()) return found;
      at = ovector[1] + decode_utf8_char(text, ovector[1]).length;
    }
  }
  return found;
}

// The matches must agree in number, order and spelling, so "2 of 3" turned into "3 of 2" fails. A
// search that gave up on either text also counts as a difference.
bool same_matches(const GuardPattern& pattern, std::string_view input, std::string_view content) {
  std::optional<std::vector<std::string_view>> in = find_all_matches(pattern, input);
  if (!in) return false;
  std::optional<std::vector<std::string_view>> out = find_all_matches(pattern, content);
  return out && *in == *out;
}

// Counts without overlap, since the search resumes behind each hit: four backticks hold one "```".
// The needle must not be empty, or the search would find it at the same place for ever.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::size_t count_heading_lines(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Any line whose first visible character is "#" counts, with or without a space behind it.
    if (trim_unicode_white_space_start(line).starts_with('#')) ++count;
    if (end == std::string_view::npos) return count;
    start = end + 1;
  }
}

// Each kind of quotation mark is judged by itself: an input in curly quotes that comes back in
// straight ones counts as newly wrapped.
bool added_by_wrapping(std::string_view input, std::string_view content) {
  for (const WrappingPair& pair : kWrappingPairs) {
    const bool content_wrapped = content.starts_with(pair.open) && content.ends_with(pair.close);
    const bool input_wrapped = input.starts_with(pair.open) && input.ends_with(pair.close);
    if (content_wrapped && !input_wrapped) return true;
  }
  return false;
}

// Counts are compared needle by needle, so an input that holds "note:" once may keep it, a second
// one is refused, and losing one is no objection here.
template <std::size_t N>
bool more_in_content(const std::array<std::string_view, N>& needles, std::string_view input, std::string_view content) {
  return std::ranges::any_of(needles, [&](std::string_view needle) {
    return count_occurrences(content, needle) > count_occurrences(input, needle);
  });
}

// The alignment of the two word lists: a longest common subsequence over a table of the common
// lengths of every pair of suffixes. The word limit keeps the table within 2,049 × 2,049 entries,
// which 16 bits count.
std::optional<std::string_view> check_word_alignment(const std::vector<std::string_view>& input,
                                                     const std::vector<std::string_view>& output) {
  const std::size_t n = input.size();
  const std::size_t m = output.size();
  const std::size_t width = m + 1;
  // The extra row and column stand for the empty suffixes and stay zero, so the fill below needs
  // no special case at the ends. At its largest the table takes about 8 MB.
  std::vector<std::uint16_t> common((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return common[i * width + j]; };
  // Runs from the ends to the front because each entry reads its neighbours at i + 1 and j + 1.
  // Testing before the decrement stops the unsigned index at 0 without wrapping round.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = input[i] == output[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                       : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::size_t deleted = 0;
  std::size_t run_deleted = 0;
  std::size_t run_added = 0;
  // Judges the run just ended and resets its counters. An empty run passes unchanged, so it can be
  // called at every shared word. Only the surplus of deletions is added up: three words replaced
  // by one add 2.
  auto close_run = [&]() -> std::optional<std::string_view> {
    if (run_added > kMaxEditRunAdded) return "edit_run_too_long";
    if (run_added >= 1 && run_deleted > kMaxReplacedRunDeleted) return "edit_run_too_long";
    if (run_added == 0 && run_deleted > kMaxDeletionRun) return "deletion_run_too_long";
    if (run_deleted > run_added) deleted += run_deleted - run_added;
    run_deleted = 0;
    run_added = 0;
    return std::nullopt;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks both lists from the front, using the table to choose the step. "the the cat sat down"
  // against "The cat sat down" deletes both "the", adds "The", then meets "cat": a run of 2
  // deleted and 1 added, which adds 1 to `deleted`.
  while (i < n || j < m) {
    // Words are compared byte for byte, so a changed capital or an attached comma makes a word
    // replaced, not shared.
    if (i < n && j < m && input[i] == output[j]) {
      if (auto failed = close_run()) return failed;
      ++i;
      ++j;
    } else if (i == n || (j < m && at(i, j + 1) > at(i + 1, j))) {
      // Taken when the input is used up or when skipping the output word leaves strictly more
      // words in common; a tie goes to the deletion below.
      ++run_added;
      ++j;
    } else {
      ++run_deleted;
      ++i;
    }
  }
  // The last run ends with the lists and not at a shared word, so words added or dropped at the
  // end of the text are judged only here.
  if (auto failed = close_run()) return failed;
  // At most a fifth of the input's words may go: of 40 words, 8 pass (40 is not above 40) and 9 do
  // not. Multiplying avoids the rounding of a division.
  if (kDeletionShareDivisor * deleted > n) return "too_many_deletions";
  return std::nullopt;
}

}  // namespace

ProofreadOutcome proofread_outcome(std::string_view status, std::string_view reason, std::string_view model) {
  return ProofreadOutcome{std::string(status), std::string(reason), std::string(model), std::nullopt};
}

ProofreadOutcome check_proofreading_answer(std::string_view model, std::string_view input, const json::Value& answer) {
  auto rejected = [&](std::string_view reason) { return proofread_outcome(kRejected, reason, model); };

  // The mere presence of an "error" member refuses the answer, even when its value is null.
  if (!answer.is_object() || answer.contains("error")) return rejected("invalid_response");
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->size() != 1) return rejected("invalid_response");
  const json::Value& choice = choices->front();
  if (!choice.is_object()) return rejected("incomplete_response");
  if (choice.contains("error")) return rejected("invalid_response");
  const auto finish = choice.find("finish_reason");
  // Any other finish reason, such as "length" for an answer cut off at the token limit, means the
  // text may be partial.
  if (finish == choice.end() || !finish->is_string() || finish->get_ref<const std::string&>() != "stop") {
    return rejected("incomplete_response");
  }
  const auto message = choice.find("message");
  if (message == choice.end()) return rejected("invalid_response");
  if (message->is_object()) {
    const auto role = message->find("role");
    // A missing role, or one that is not a string, is let through; only a string naming another
    // role is refused.
    if (role != message->end() && role->is_string() && role->get_ref<const std::string&>() != "assistant") {
      return rejected("invalid_response");
    }
    for (const char* member : {"tool_calls", "function_call", "refusal"}) {
      const auto value = message->find(member);
      // Null and an empty array count as absent. Any other value is refused, even an empty string.
      if (value == message->end() || value->is_null() || (value->is_array() && value->empty())) continue;
      return rejected("response_markers");
    }
  }
  // Stays null when the message is not an object or has no content, so both cases end in the same
  // refusal as content that is not a string.
  const json::Value* content_value = nullptr;
  if (message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) content_value = &*found;
  }
  if (content_value == nullptr || !content_value->is_string()) return rejected("empty_response");
  const std::string& content = content_value->get_ref<const std::string&>();
  if (is_unicode_blank(content)) return rejected("empty_response");
  // Comes before the lower-case copies, the pattern searches and the word table, so their cost is
  // bounded for the answer.
  if (content.size() > kMaxAnswerBytes) return rejected("output_limit");

  // Stands before the text checks, so a text returned as it was passes whatever markers it holds
  // and however many words it has.
  if (content == input) return ProofreadOutcome{"unchanged", "unchanged", std::string(model), content};

  // Trimmed so that white space around the answer cannot hide a quotation mark or an opening
  // phrase from the tests at the ends of the text.
  const std::string_view trimmed_input = trim_unicode_white_space(input);
  const std::string_view trimmed_content = trim_unicode_white_space(content);
  if (added_by_wrapping(trimmed_input, trimmed_content)) return rejected("response_markers");

  if (more_in_content(kMarkers, unicode_lowercase(input), unicode_lowercase(content))) {
    return rejected("response_markers");
  }
  const std::string lowered_input = unicode_lowercase(trimmed_input);
  const std::string lowered_content = unicode_lowercase(trimmed_content);
  if (more_in_content(kPreambles, lowered_input, lowered_content)) return rejected("response_markers");
  for (std::string_view opening : kOpenings) {
    if (lowered_content.starts_with(opening) && !lowered_input.starts_with(opening)) {
      return rejected("response_markers");
    }
  }
  if (count_heading_lines(content) > count_heading_lines(input)) return rejected("response_markers");

  if (count_occurrences(content, kEmDash) > count_occurrences(input, kEmDash)) return rejected("em_dash_added");
  // Both counts must be equal, so lines can be neither joined nor split. "\r" is counted
  // separately because turning "\r\n" into "\n" leaves the count of "\n" as it was.
  if (count_occurrences(content, "\n") != count_occurrences(input, "\n") ||
      count_occurrences(content, "\r") != count_occurrences(input, "\r")) {
    return rejected("line_breaks_changed");
  }

  // Numbers are compared before addresses, so a changed digit inside an address is reported as
  // "digits_changed".
  if (!same_matches(number_pattern(), input, content)) return rejected("digits_changed");
  if (!same_matches(protected_text_pattern(), input, content)) return rejected("address_changed");

  const std::vector<std::string_view> input_words = split_at_unicode_white_space(input);
  const std::vector<std::string_view> output_words = split_at_unicode_white_space(content);
  // Must come before the alignment, whose table grows with the product of the two word counts and
  // holds its lengths in 16 bits.
  if (input_words.size() > kMaxProofreadWords || output_words.size() > kMaxProofreadWords) {
    return rejected("word_limit");
  }
  if (auto failed = check_word_alignment(input_words, output_words)) return rejected(*failed);

  // The content is passed on as it came, with its outer white space; the trimmed and lower-case
  // forms served only the checks.
  return ProofreadOutcome{"accepted", "accepted", std::string(model), content};
}

}  // namespace murmlet::proofreader
