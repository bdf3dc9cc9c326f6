/*
 * Tests how edits that turn spoken addresses into written ones are verified, derived and withheld.
 * A hand-made edit goes through check_component_accounting, first sound and then altered in one
 * respect per case, and the edits that derive_address_edits returns must pass the same check.
 * find_preserved_address_spans runs over sentences whose addresses are declined, half parsed or
 * rewritable, and is then interrupted at each question it asks. Offsets are byte positions in the
 * text, and spans are half-open.
 */
#include "structured_clean/address_edits.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// An empty optional stands for success, so one comparison in a table loop covers both whether a
// check passed and which message it gave.
std::optional<std::string> failure_of(const Result<void>& checked) {
  if (checked) return std::nullopt;
  return checked.error().message;
}

TEST(AddressEdits, ComponentAccountingPartitionsTheSpanAndReproducesTheReplacement) {
  // The address takes bytes 5 to 20 of 21, and the final period lies outside it. A case can
  // therefore move the end to 21 and stay within the text, while 23 leaves it.
  const std::string text = "mail ann at b dot io.";
  // ann(5..8) " "(8..9) at(9..11) " "(11..12) b(12..13) " "(13..14) dot(14..17) " "(17..18) io(18..20)
  const std::vector<AddressComponent> sound = {
      {"ann", "ann", "local_part", 5, 8},       {" ", "", "whitespace", 8, 9},
      {"at", "@", "email_separator", 9, 11},    {" ", "", "whitespace", 11, 12},
      {"b", "b", "domain_label", 12, 13},       {" ", "", "whitespace", 13, 14},
      {"dot", ".", "domain_separator", 14, 17}, {" ", "", "whitespace", 17, 18},
      {"io", "io", "domain_label", 18, 20},
  };
  const AddressEdit edit{"rev", "ann at b dot io", "ann@b.io", std::string(kSpokenEmailRule), sound, 5, 20};
  const std::string partition = "Component accounting does not partition the exact source span.";
  const std::string reproduce = "Component accounting does not reproduce the entire edit.";

  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas below capture nothing; they change the
    // edit through their argument.
    void (*tamper)(AddressEdit&);
    std::optional<std::string> failure;
  };
  // The partition message covers a component that disagrees with its neighbour, its quoted text or
  // the bounds. The other message is for components that are laid out properly but stop before the
  // end or write something other than the replacement.
  const Case cases[] = {
      {"sound", [](AddressEdit&) {}, std::nullopt},
      {"a gap", [](AddressEdit& e) { e.components.erase(e.components.begin() + 1); }, partition},
      {"an overlap",
       [](AddressEdit& e) {
         // Bytes 7 to 11 really read "n at", so the quote stays correct and the overlap with the
         // space ending at 9 is what gets rejected.
         e.components[2].start = 7;
         e.components[2].source = "n at";
       },
       partition},
      {"a component beyond the edit's end", [](AddressEdit& e) { e.end = 19; }, partition},
      {"a component beyond the text",
       [](AddressEdit& e) {
         // The edit's end moves to 23 along with the component, so the component still fits the
         // edit and runs past the 21-byte text.
         e.components.push_back({".xx", "", "path", 20, 23});
         e.end = 23;
       },
       partition},
      {"a misquoted component source", [](AddressEdit& e) { e.components[4].source = "c"; }, partition},
      {"an empty component",
       [](AddressEdit& e) {
         // The range 5 to 5 leaves no gap and quotes its bytes correctly; the component is refused
         // for covering nothing.
         e.components.insert(e.components.begin(), {"", "", "path", 5, 5});
       },
       partition},
      {"written parts that do not join into the replacement", [](AddressEdit& e) { e.replacement = "ann@b.com"; },
       reproduce},
      {"components that stop short of the end", [](AddressEdit& e) { e.end = 21; }, reproduce},
      {"no components over a non-empty span", [](AddressEdit& e) { e.components.clear(); }, reproduce},
      {"no components over an empty span",
       [](AddressEdit& e) {
         // With start and end both 5 and nothing to write, an empty list accounts for the whole
         // edit, unlike in the case before.
         e.components.clear();
         e.end = e.start;
         e.replacement.clear();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressEdit tampered = edit;
    c.tamper(tampered);
    EXPECT_EQ(failure_of(check_component_accounting(text, tampered)), c.failure);
  }

  // A component may not end inside a character.
  const std::string accented = "x \xC3\xA9t\xC3\xA9";  // "x été"
  // The first é fills bytes 2 and 3, and the cut falls at 3. The pieces touch, quote their bytes
  // and write nothing, as the replacement does, which leaves the split character as the reason to
  // fail.
  AddressEdit split{
      "rev", "\xC3\xA9t\xC3\xA9", "", "", {{"\xC3", "", "path", 2, 3}, {"\xA9t\xC3\xA9", "", "path", 3, 7}}, 2, 7};
  EXPECT_EQ(failure_of(check_component_accounting(accented, split)), partition);
}

TEST(AddressEdits, DerivedEditsCarryTheRevisionAndAccountForTheirSpans) {
  const std::string text = "Mail: email me at Ann dot Lee at Example dot com, or go to example dot org slash docs.";
  std::atomic<bool> cancel{false};
  auto edits = derive_address_edits(text, "rev-1", cancel);
  ASSERT_TRUE(edits.has_value());
  // The "or" is a hedge in the shared sentence, so neither address is rewritten.
  EXPECT_TRUE(edits->empty());

  const std::string plain = "email me at Ann dot Lee at Example dot com. Then go to example dot org slash docs.";
  edits = derive_address_edits(plain, "rev-1", cancel);
  ASSERT_TRUE(edits.has_value());
  ASSERT_EQ(edits->size(), 2u);
  // The local part keeps its spoken capitals, while the domain is lowered from Example to example.
  EXPECT_EQ((*edits)[0].replacement, "Ann.Lee@example.com");
  EXPECT_EQ((*edits)[1].replacement, "example.org/docs");
  for (const AddressEdit& edit : *edits) {
    EXPECT_EQ(edit.source_revision, "rev-1");
    EXPECT_EQ(edit.source, plain.substr(edit.start, edit.end - edit.start));
    EXPECT_TRUE(check_component_accounting(plain, edit).has_value());
  }

  // Cancelling must yield an error, because a successful empty list already means that nothing was
  // to be rewritten.
  cancel = true;
  auto stopped = derive_address_edits(plain, "rev-1", cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(std::holds_alternative<DerivationCancelled>(stopped.error()));
}

TEST(AddressEdits, PreservedSpansCoverDeclinedAndHalfParsedAddresses) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> spans;  // the texts of the spans, in order
  };
  const Case cases[] = {
      {"a hedged address, from the announcing phrase on",
       "maybe email me at ann at example dot com",
       {"email me at ann at example dot com"}},
      {"a literal request in the clause",
       "please write it literally: email me at ann at example dot com",
       {"email me at ann at example dot com"}},
      {"an e-mail address that fails after its @, from its first token",
       "email me at ann at example dot zzz today",
       {"ann at example dot zzz"}},
      {"an e-mail address that fails before any @", "email me at ann dot", {}},
      {"a failed URL", "go to http example dot com", {}},
      {"an address that ends uncleanly",
       "email me at ann at example dot com Smith",
       {"email me at ann at example dot com"}},
      {"an address that runs on into a separator",
       "email me at ann at example dot com slash docs",
       {"email me at ann at example dot com"}},
      {"a rewritable address", "email me at ann at example dot com", {}},
      {"two declined addresses",
       "maybe email me at ann at example dot com. Or visit example dot io Smith",
       {"email me at ann at example dot com", "visit example dot io"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default-constructed check lets the scan run to its end.
    auto spans = find_preserved_address_spans(c.text, InterruptCheck{});
    ASSERT_TRUE(spans.has_value()) << spans.error().message;
    std::vector<std::string> texts;
    for (const PreservedSpan& span : *spans) texts.push_back(c.text.substr(span.start, span.end - span.start));
    EXPECT_EQ(texts, c.spans);
  }
}

TEST(AddressEdits, PreservedSpanScanStopsWhenItsCheckAnswers) {
  const std::string text = "maybe email me at ann at example dot com";
  std::size_t asked = 0;
  InterruptCheck counting = [&]() -> Result<void> {
    ++asked;
    return ok();
  };
  ASSERT_TRUE(find_preserved_address_spans(text, counting).has_value());
  // The uninterrupted run sets the number of stopping points for the loop below, so that loop
  // follows the scan if it asks more or fewer questions.
  const std::size_t questions = asked;
  ASSERT_GT(questions, text.size());  // every character and every token
  for (std::size_t stop_at = 1; stop_at <= questions; ++stop_at) {
    asked = 0;
    InterruptCheck stopping = [&]() -> Result<void> {
      // Once the limit is reached, each later question is refused too, so the scan cannot recover
      // by asking again.
      if (++asked >= stop_at) return fail("Local cleanup stopped.");
      return ok();
    };
    auto spans = find_preserved_address_spans(text, stopping);
    ASSERT_FALSE(spans.has_value()) << stop_at;
    // The scan reports its own message, not the one the check failed with.
    EXPECT_EQ(spans.error().message, "Scan cancelled.");
  }
}

TEST(AddressEdits, BarePunctuationIsNothingOrOneMark) {
  // Two marks together, a space and a hyphen all fall outside the rule, while the empty string
  // satisfies it.
  const std::pair<std::string, bool> cases[] = {
      {"", true},  {"?", true},   {";", true},  {"!", true},  {",", true},  {".", true},
      {":", true}, {"?!", false}, {"a", false}, {" ", false}, {"-", false},
  };
  for (const auto& [text, bare] : cases) EXPECT_EQ(is_bare_punctuation(text), bare) << '"' << text << '"';
}

}  // namespace
}  // namespace murmlet
