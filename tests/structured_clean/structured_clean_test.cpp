/*
 * Checks the cleaning stage that turns spoken addresses and confirmed vocabulary terms into
 * written form. The stage derives address and vocabulary edits from the raw text, derives both
 * again, compares the two results and merges the agreed edits. The tests run these steps together
 * through run_structured_clean, and apart by handing tampered lists or hand-made spans to the
 * check and merge functions. A cancel flag is read throughout, and a source revision ties the
 * edits to the text their offsets refer to.
 */
#include "structured_clean/structured_clean.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The five words of "ann at example dot com" give nine components, because the white space between
// two words is a component of its own.
const std::vector<std::string> kCleanEmailKinds = {"local_part",       "whitespace",   "email_separator",
                                                   "whitespace",       "domain_label", "whitespace",
                                                   "domain_separator", "whitespace",   "domain_label"};

// The scope has to be one that the derivation accepts; with another the term would give no edit.
// The last field, the exclusion marks, stays unset.
ScopedVocabularyTerm qwen_term() { return {"Qwen", {"kwen"}, "AI model discussion", "term-1", {}}; }

struct ExpectedAddress {
  std::string source;  // found in the text: gives the span
  std::string replacement;
  std::string_view rule_id;
  std::vector<std::string> kinds = {};  // empty: not checked
};

// The evidence is the stretch of text that justifies the edit, the term included: for kwen in "We
// tried kwen model yesterday" it is "kwen model".
struct ExpectedVocabulary {
  std::string source;
  std::string replacement;
  std::string evidence;
};

struct CleanStageCase {
  std::string name;
  std::string text;
  std::vector<ScopedVocabularyTerm> terms;
  std::string result;
  std::vector<ExpectedAddress> addresses;
  std::vector<ExpectedVocabulary> vocabulary;
};

std::vector<std::string> kinds_of(const AddressEdit& edit) {
  std::vector<std::string> kinds;
  for (const AddressComponent& component : edit.components) kinds.push_back(component.kind);
  return kinds;
}

TEST(StructuredClean, RewritesAnnouncedAddressesAndScopedTermsAndLeavesProtectedTextAlone) {
  // Serves as input, expected source and search key for the span. Its 18 words give 35 components:
  // "question mark" takes two, a separator and a marker, although both stand for one character.
  const std::string url_words =
      "https colon slash slash docs dot example dot com slash guide question mark page equals two hash top";
  // The protected rows hold the same spoken address as the rows that rewrite it, so only the
  // quotes, the line prefix or the hedge can explain why nothing changes. Their empty lists demand
  // that no edit was made at all.
  const CleanStageCase cases[] = {
      {"empty source", "", {}, "", {}, {}},
      {"an e-mail address ending a sentence keeps its full stop outside the edit",
       "Please email me at ann at example dot com. Thanks",
       {},
       "Please email me at ann@example.com. Thanks",
       {{"ann at example dot com", "ann@example.com", kSpokenEmailRule, kCleanEmailKinds}},
       {}},
      {"double quotes protect",
       "\"email me at ann at example dot com\"",
       {},
       "\"email me at ann at example dot com\"",
       {},
       {}},
      {"a quotation line", "> email me at ann at example dot com", {}, "> email me at ann at example dot com", {}, {}},
      {"a line indented four spaces",
       "intro\n    email me at ann at example dot com",
       {},
       "intro\n    email me at ann at example dot com",
       {},
       {}},
      {"a line indented by a tab",
       "intro\n\temail me at ann at example dot com",
       {},
       "intro\n\temail me at ann at example dot com",
       {},
       {}},
      {"a leading apostrophe protects to the end",
       "'email me at ann at example dot com",
       {},
       "'email me at ann at example dot com",
       {},
       {}},
      {"a leading apostrophe protects only up to the next one",
       "'hi' email me at ann at example dot com",
       {},
       "'hi' email me at ann@example.com",
       {{"ann at example dot com", "ann@example.com", kSpokenEmailRule}},
       {}},
      {"an apostrophe inside a word opens nothing",
       "don't email me at ann at example dot com",
       {},
       "don't email me at ann@example.com",
       {{"ann at example dot com", "ann@example.com", kSpokenEmailRule}},
       {}},
      {"a URL with scheme, path, query and fragment",
       "visit " + url_words + " today",
       {},
       "visit https://docs.example.com/guide?page=two#top today",
       {{url_words,
         "https://docs.example.com/guide?page=two#top",
         kSpokenUrlRule,
         {"url_scheme",       "whitespace",       "scheme_separator",
          "whitespace",       "scheme_separator", "whitespace",
          "scheme_separator", "whitespace",       "domain_label",
          "whitespace",       "domain_separator", "whitespace",
          "domain_label",     "whitespace",       "domain_separator",
          "whitespace",       "domain_label",     "whitespace",
          "path_separator",   "whitespace",       "path",
          "whitespace",       "query_separator",  "whitespace",
          "query_marker",     "whitespace",       "query_key",
          "whitespace",       "query_separator",  "whitespace",
          "query_value",      "whitespace",       "fragment_separator",
          "whitespace",       "fragment"}}},
       {}},
      {"two addresses",
       "email me at ann at example dot com and then visit docs dot example dot io",
       {},
       "email me at ann@example.com and then visit docs.example.io",
       {{"ann at example dot com", "ann@example.com", kSpokenEmailRule},
        {"docs dot example dot io", "docs.example.io", kSpokenUrlRule}},
       {}},
      {"an address and a vocabulary edit",
       "We tried kwen model yesterday, so email me at ann at example dot com.",
       {qwen_term()},
       "We tried Qwen model yesterday, so email me at ann@example.com.",
       {{"ann at example dot com", "ann@example.com", kSpokenEmailRule}},
       {{"kwen", "Qwen", "kwen model"}}},
      {"a hedged address stays",
       "maybe email me at ann at example dot com",
       {},
       "maybe email me at ann at example dot com",
       {},
       {}},
  };
  for (const CleanStageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    StructuredCleanResult result = run_structured_clean(c.text, c.terms, cancel);
    EXPECT_EQ(result.text, c.result);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_FALSE(result.cancelled);
    ASSERT_TRUE(result.source_revision.has_value());
    EXPECT_EQ(*result.source_revision, compute_structured_source_revision(c.text));
    // Fatal on a mismatch, because the loop would otherwise index past the end of a shorter list.
    ASSERT_EQ(result.address_edits.size(), c.addresses.size());
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      const AddressEdit& edit = result.address_edits[i];
      const ExpectedAddress& expected = c.addresses[i];
      // Takes the first occurrence, so the expected source must not appear earlier in the row's
      // text. Ends are exclusive: in the "two addresses" row the e-mail address starts at 12, is
      // 22 bytes long and ends at 34.
      const std::size_t start = c.text.find(expected.source);
      ASSERT_NE(start, std::string::npos);
      EXPECT_EQ(edit.start, start);
      EXPECT_EQ(edit.end, start + expected.source.size());
      EXPECT_EQ(edit.source, expected.source);
      EXPECT_EQ(edit.replacement, expected.replacement);
      EXPECT_EQ(edit.rule_id, expected.rule_id);
      // The revision is that of the raw text, not of the cleaned one, since the offsets refer to
      // the raw text.
      EXPECT_EQ(edit.source_revision, *result.source_revision);
      if (!expected.kinds.empty()) {
        EXPECT_EQ(kinds_of(edit), expected.kinds);
      }
    }
    ASSERT_EQ(result.vocabulary_edits.size(), c.vocabulary.size());
    for (std::size_t i = 0; i < c.vocabulary.size(); ++i) {
      const VocabularyEdit& edit = result.vocabulary_edits[i];
      EXPECT_EQ(edit.source, c.vocabulary[i].source);
      EXPECT_EQ(edit.start, c.text.find(c.vocabulary[i].source));
      EXPECT_EQ(edit.replacement, c.vocabulary[i].replacement);
      EXPECT_EQ(edit.evidence.text, c.vocabulary[i].evidence);
      EXPECT_EQ(edit.source_revision, *result.source_revision);
    }
  }
}

// Revisions are compared as plain strings, so the spelling, 64 lower-case hex digits without a
// prefix, matters as much as the hash.
TEST(StructuredClean, TheRevisionIsTheSha256OfTheSourceBytes) {
  EXPECT_EQ(compute_structured_source_revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_structured_source_revision("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Two derivations of the same texts to tamper with.
struct Derivations {
  // Yields one e-mail edit and one URL edit, the two that the tampering cases index and swap.
  // Members are initialized in the order declared, so each text must stand before the revision
  // computed from it.
  std::string text = "we tried kwen model, email me at ann at example dot com and visit docs dot example dot io";
  std::string revision = compute_structured_source_revision(text);
  std::vector<AddressEdit> addresses;
  std::string vocabulary_text = "we tried kwen model and later kwen model";
  std::string vocabulary_revision = compute_structured_source_revision(vocabulary_text);
  std::vector<VocabularyEdit> vocabulary;
};

Derivations derive_both() {
  Derivations d;
  std::atomic<bool> cancel{false};
  d.addresses = *derive_address_edits(d.text, d.revision, cancel);
  const ScopedVocabularyTerm terms[] = {qwen_term()};
  d.vocabulary = *derive_vocabulary_edits(d.vocabulary_text, d.vocabulary_revision, terms, cancel);
  return d;
}

// Folds three outcomes into one comparable value: nullopt for agreement, the message of an Error,
// and "cancelled" for the other alternative of the error variant.
std::optional<std::string> derivation_failure_of(const Derived<void>& checked) {
  if (checked) return std::nullopt;
  if (const Error* error = std::get_if<Error>(&checked.error())) return error->message;
  return "cancelled";
}

TEST(StructuredClean, TheTwoDerivationsMustAgreeInEveryField) {
  const Derivations d = derive_both();
  ASSERT_EQ(d.addresses.size(), 2u);
  ASSERT_EQ(d.vocabulary.size(), 2u);
  std::atomic<bool> cancel{false};
  // The messages are matched in full. In the cases below, "stale" means that the first list fails
  // against the text, the revision or the sort order, and "differs" that the first list holds up
  // but the second does not equal it.
  const std::string stale_address = "Stale, overlapping, unsorted, or mismatched source edit.";
  const std::string differs_address = "Edit differs from the complete eligible source grammar/accounting.";
  const std::string stale_vocabulary = "Stale, overlapping, unsorted, or mismatched vocabulary edit.";
  const std::string differs_vocabulary =
      "Vocabulary edit lacks its complete confirmed mapping and local/active scope evidence.";

  struct AddressCase {
    std::string name;
    void (*tamper_first)(std::vector<AddressEdit>&);
    void (*tamper_second)(std::vector<AddressEdit>&);
    std::optional<std::string> failure;
  };
  // Rows that tamper with the first list alone still expect the stale message, so that check comes
  // before the comparison. The last two rows change both lists alike: the lists agree, and only a
  // check against the text, or against the joined components, can catch the change.
  const AddressCase address_cases[] = {
      {"identical", [](auto&) {}, [](auto&) {}, std::nullopt},
      {"a component's kind", [](auto&) {}, [](auto& e) { e[1].components[0].kind = "path"; }, differs_address},
      {"a component's written form", [](auto&) {}, [](auto& e) { e[0].components[2].written = "#"; }, differs_address},
      {"a span", [](auto&) {}, [](auto& e) { e[1].end -= 1; }, differs_address},
      {"a missing twin", [](auto&) {}, [](auto& e) { e.pop_back(); }, differs_address},
      {"the revision", [](auto& e) { e[0].source_revision = "r0123456789abcdef"; }, [](auto&) {}, stale_address},
      {"unsorted", [](auto& e) { std::swap(e[0], e[1]); }, [](auto&) {}, stale_address},
      {"a source that misquotes the text", [](auto& e) { e[0].source[0] = 'x'; }, [](auto& e) { e[0].source[0] = 'x'; },
       stale_address},
      {"accounting that no longer joins", [](auto& e) { e[0].replacement += "x"; },
       [](auto& e) { e[0].replacement += "x"; }, "Component accounting does not reproduce the entire edit."},
  };
  for (const AddressCase& c : address_cases) {
    SCOPED_TRACE(c.name);
    std::vector<AddressEdit> first = d.addresses, second = d.addresses;
    c.tamper_first(first);
    c.tamper_second(second);
    EXPECT_EQ(derivation_failure_of(check_address_derivations(d.text, d.revision, first, second, cancel)), c.failure);
  }

  struct VocabularyCase {
    std::string name;
    void (*tamper_first)(std::vector<VocabularyEdit>&);
    void (*tamper_second)(std::vector<VocabularyEdit>&);
    std::optional<std::string> failure;
  };
  // The id and the heard list have no part in the replacement text, yet a difference in them is
  // refused: both derivations must agree on the whole term, not just on what gets written.
  const VocabularyCase vocabulary_cases[] = {
      {"identical", [](auto&) {}, [](auto&) {}, std::nullopt},
      {"the evidence", [](auto&) {}, [](auto& e) { e[1].evidence.end += 1; }, differs_vocabulary},
      {"the term's id", [](auto&) {}, [](auto& e) { e[0].id = "other"; }, differs_vocabulary},
      {"the term's heard list", [](auto&) {}, [](auto& e) { e[0].heard.push_back("quen"); }, differs_vocabulary},
      {"a span", [](auto&) {}, [](auto& e) { e[1].start += 1; }, differs_vocabulary},
      {"the revision", [](auto& e) { e[1].source_revision = "stale"; }, [](auto&) {}, stale_vocabulary},
      {"unsorted", [](auto& e) { std::swap(e[0], e[1]); }, [](auto&) {}, stale_vocabulary},
  };
  for (const VocabularyCase& c : vocabulary_cases) {
    SCOPED_TRACE(c.name);
    std::vector<VocabularyEdit> first = d.vocabulary, second = d.vocabulary;
    c.tamper_first(first);
    c.tamper_second(second);
    EXPECT_EQ(derivation_failure_of(
                  check_vocabulary_derivations(d.vocabulary_text, d.vocabulary_revision, first, second, cancel)),
              c.failure);
  }

  // The lists are identical and would pass with the flag down, so a raised flag wins over
  // agreement.
  std::atomic<bool> set{true};
  EXPECT_EQ(derivation_failure_of(check_address_derivations(d.text, d.revision, d.addresses, d.addresses, set)),
            "cancelled");
}

TEST(StructuredClean, MergingPutsReplacementsInOrderAndRefusesOverlaps) {
  const std::string text = "mail ann at b dot io about kwen model";
  // Sets only the span and the replacement. The merge accepts the defaults in the other fields;
  // comparing those is the work of the check functions.
  auto address = [](std::size_t start, std::size_t end, std::string replacement) {
    AddressEdit edit;
    edit.start = start;
    edit.end = end;
    edit.replacement = std::move(replacement);
    return edit;
  };
  auto vocabulary = [](std::size_t start, std::size_t end, std::string replacement) {
    VocabularyEdit edit;
    edit.start = start;
    edit.end = end;
    edit.replacement = std::move(replacement);
    return edit;
  };
  std::atomic<bool> cancel{false};
  const std::vector<AddressEdit> addresses = {address(5, 20, "ann@b.io")};
  const std::vector<VocabularyEdit> words = {vocabulary(27, 31, "Qwen")};
  // Spans refer to the raw text, not to the output built so far: the address shrinks from 15 bytes
  // to 8, so kwen, at 27 in the source, lands at 20 in the result.
  EXPECT_EQ(merge_structured_edits(text, addresses, words, cancel), "mail ann@b.io about Qwen model");
  // The vocabulary edit comes first in the text: the order of the lists does not matter.
  const std::vector<VocabularyEdit> first_word = {vocabulary(0, 4, "Mail")};
  EXPECT_EQ(merge_structured_edits(text, addresses, first_word, cancel), "Mail ann@b.io about kwen model");
  EXPECT_EQ(merge_structured_edits(text, {}, {}, cancel), text);

  // Bytes 9 to 11 lie inside the address span of 5 to 20, so both edits can't apply; the merge
  // returns an error instead of picking one.
  const std::vector<VocabularyEdit> inside = {vocabulary(9, 11, "AT")};
  auto overlapping = merge_structured_edits(text, addresses, inside, cancel);
  ASSERT_FALSE(overlapping.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(overlapping.error()));
  EXPECT_EQ(std::get<Error>(overlapping.error()).message, "Address and vocabulary edits overlap in the raw source.");

  std::atomic<bool> set{true};
  auto stopped = merge_structured_edits(text, addresses, words, set);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(std::holds_alternative<DerivationCancelled>(stopped.error()));
}

// A cancel flag that turns true at read number `cancel_at` (counting from 0), counting every read.
struct CountingCancel {
  std::size_t cancel_at;
  // Shared, so that copies of the callable count in one place and the test can read the total
  // after the run.
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);
  CancelSource source() const {
    // Compares the old count and then increments it: with cancel_at 2, reads 0 and 1 give false
    // and read 2 gives true. The count only grows, so the flag stays up.
    return CancelSource(std::function<bool()>([reads = reads, at = cancel_at] { return (*reads)++ >= at; }));
  }
};

TEST(StructuredClean, ACancelAtAnyReadGivesTheWholeResultOrTheCancelledOne) {
  const std::string text = "we tried kwen model, so email me at ann at example dot com. Bye";
  const std::vector<ScopedVocabularyTerm> terms = {qwen_term()};
  CountingCancel never{static_cast<std::size_t>(-1)};
  const StructuredCleanResult complete = run_structured_clean(text, terms, never.source());
  ASSERT_EQ(complete.text, "we tried Qwen model, so email me at ann@example.com. Bye");
  const std::size_t reads = *never.reads;
  // The text has 63 characters and each of the two derivations runs twice, so more than 252 reads
  // are due. A smaller count would mean that characters pass without a look at the flag.
  ASSERT_GT(reads, 4 * text.size());  // every derivation reads before every character
  // The bound is inclusive on purpose. Reads are numbered 0 to reads - 1, so n = reads - 1 cancels
  // at the very last read, while n = reads is not reached and must give the complete result.
  for (std::size_t n = 0; n <= reads; ++n) {
    SCOPED_TRACE(n);
    CountingCancel cancel{n};
    StructuredCleanResult result = run_structured_clean(text, terms, cancel.source());
    EXPECT_EQ(result.error, std::nullopt);
    // Holds from n = 0 on: the revision is present however early the cancel comes, while text and
    // edits fall back to the untouched input.
    EXPECT_EQ(result.source_revision, complete.source_revision);
    if (n < reads) {
      EXPECT_TRUE(result.cancelled);
      EXPECT_EQ(result.text, text);
      EXPECT_TRUE(result.address_edits.empty());
      EXPECT_TRUE(result.vocabulary_edits.empty());
    } else {
      EXPECT_FALSE(result.cancelled);
      EXPECT_EQ(result.text, complete.text);
      EXPECT_EQ(result.address_edits, complete.address_edits);
      EXPECT_EQ(result.vocabulary_edits, complete.vocabulary_edits);
    }
  }

  // A flag raised while the second address derivation runs.
  std::atomic<bool> flag{false};
  std::size_t read = 0;
  // Measured rather than written down, so the point of cancellation moves along if the text or the
  // scanning changes. Text and terms must be those of the run below.
  const std::size_t first_derivations_reads = [&] {
    std::size_t counted = 0;
    CancelSource counting(std::function<bool()>([&] {
      ++counted;
      return false;
    }));
    const std::string revision = compute_structured_source_revision(text);
    (void)derive_address_edits(text, revision, counting);
    (void)derive_vocabulary_edits(text, revision, terms, counting);
    return counted + 1;  // and the read after both
  }();
  CancelSource during_second(std::function<bool()>([&] {
    // This is the tenth read after the first pass. A derivation reads before every character, and
    // there are 63, so the flag rises well inside the second address derivation and then stays up.
    if (++read == first_derivations_reads + 10) flag = true;
    return flag.load();
  }));
  StructuredCleanResult cancelled = run_structured_clean(text, terms, during_second);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.text, text);
  EXPECT_EQ(cancelled.source_revision, complete.source_revision);

  std::atomic<bool> set{true};
  StructuredCleanResult at_once = run_structured_clean(text, terms, set);
  EXPECT_TRUE(at_once.cancelled);
  EXPECT_EQ(at_once.source_revision, complete.source_revision);
}

// Time moves only when the flag is read, so the elapsed milliseconds must equal the number of
// reads. That requires the start time to be taken before the first read and the end time after the
// last; one read outside that window would leave the result 1 ms short.
TEST(StructuredClean, ElapsedTimeIsReadFromTheInjectedClock) {
  ManualClock manual = make_manual_clock();
  std::size_t reads = 0;
  // Each read of the cancel flag moves the clock on by a millisecond.
  CancelSource ticking(std::function<bool()>([&] {
    ++reads;
    advance(manual, std::chrono::milliseconds(1));
    return false;
  }));
  StructuredCleanResult result = run_structured_clean("email me at ann at example dot com", {}, ticking, manual);
  EXPECT_EQ(result.text, "email me at ann@example.com");
  EXPECT_DOUBLE_EQ(result.elapsed_ms, static_cast<double>(reads));
}

}  // namespace
}  // namespace murmlet
