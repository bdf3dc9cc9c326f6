/*
 * Checks the lexicon of model names, the word splitting and prefix search that work on its forms,
 * and the reader that turns JSON text into a lexicon or an error. The first tests pin sizes, order
 * and chosen entries of the loaded lexicon, so a change to that data can call for a change here.
 * The reader tests use small documents built from a template instead, so that a case differs from
 * a valid document in one place.
 */
#include "written_form/models.h"

#include <algorithm>
#include <barrier>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace murmlet {
namespace {

using Forms = std::vector<MatchForm>;

// The reference points into the lexicon passed in, which must outlive it.
const ModelFamily& family_of(const ModelLexicon& lexicon, std::string_view id) {
  auto found = std::find_if(lexicon.families.begin(), lexicon.families.end(),
                            [&](const ModelFamily& family) { return family.id == id; });
  EXPECT_NE(found, lexicon.families.end()) << id;
  return *found;
}

// The comparison is exact, including case and hyphens, so a tier is asked for as it is written:
// "Flash-Lite", not "flash lite".
const ModelName& tier_of(const ModelFamily& family, std::string_view canonical) {
  auto found = std::find_if(family.tiers.begin(), family.tiers.end(),
                            [&](const ModelName& tier) { return tier.canonical == canonical; });
  EXPECT_NE(found, family.tiers.end()) << canonical;
  return *found;
}

TEST(ModelLexicon, BuildsFormsFromSpokenThenMisheardThenCanonical) {
  const ModelLexicon& lexicon = load_model_lexicon();
  const Forms& qwen = family_of(lexicon, "qwen").forms;
  // 4 spoken forms, 10 mis-recognitions and the canonical name. Index 4 is therefore the first
  // mis-recognition and 13 the last. "qwen" stands at both ends because repeated forms are kept.
  ASSERT_EQ(qwen.size(), 4u + 10u + 1u);
  EXPECT_EQ(qwen[0], (MatchForm{"qwen"}));
  EXPECT_EQ(qwen[1], (MatchForm{"q", "wen"}));
  EXPECT_EQ(qwen[2], (MatchForm{"chwen"}));
  EXPECT_EQ(qwen[3], (MatchForm{"kwen"}));
  EXPECT_EQ(qwen[4], (MatchForm{"quinn"}));
  EXPECT_EQ(qwen[13], (MatchForm{"twin"}));
  EXPECT_EQ(qwen.back(), (MatchForm{"qwen"}));

  EXPECT_EQ(tier_of(family_of(lexicon, "gemini"), "Flash-Lite").forms,
            (Forms{{"flash", "lite"}, {"flash", "light"}, {"flashlight"}, {"flesh", "light"}, {"flash", "lite"}}));
  const ModelName& codex = tier_of(family_of(lexicon, "gpt"), "Codex");
  EXPECT_EQ(codex.forms, (Forms{{"codex"}, {"code", "x"}, {"codecs"}, {"codec"}, {"codex"}}));
  // A join has three states: its own text, as here; no value, as for Sol below; and an empty text,
  // as for V, which is a set join that puts nothing in between.
  EXPECT_EQ(codex.join, "-");
  EXPECT_EQ(tier_of(family_of(lexicon, "gpt"), "Sol").join, std::nullopt);
  EXPECT_EQ(tier_of(family_of(lexicon, "glm"), "V").join, "");
}

TEST(ModelLexicon, KeepsFamiliesAndProductsInMatchingOrder) {
  const ModelLexicon& lexicon = load_model_lexicon();
  // Fatal, because the lines below read the first, second and last entries and need them to exist.
  ASSERT_EQ(lexicon.families.size(), 33u);
  EXPECT_EQ(lexicon.families.front().id, "gpt");
  EXPECT_EQ(lexicon.families[1].id, "gpt-oss");
  EXPECT_EQ(lexicon.families.back().id, "julia");
  ASSERT_EQ(lexicon.products.size(), 50u);
  EXPECT_EQ(lexicon.products.front().canonical, "Codex");
  EXPECT_EQ(lexicon.products[1].canonical, "Codex CLI");
  EXPECT_EQ(lexicon.products.back().canonical, "RazaZaro");

  EXPECT_TRUE(family_of(lexicon, "claude").tier_alone_anchor);
  EXPECT_FALSE(family_of(lexicon, "gpt").tier_alone_anchor);
  EXPECT_FALSE(family_of(lexicon, "gemini").tier_alone_anchor);
  EXPECT_EQ(family_of(lexicon, "qwen").version_join, "");
  EXPECT_EQ(family_of(lexicon, "deepseek").version_format, "V{major}[.{minor}] | R{major}");
  EXPECT_TRUE(family_of(lexicon, "jev").tiers.empty());

  for (const ModelName& product : lexicon.products) {
    // Products that must be marked ambiguous. The second list below holds those that must not be,
    // and a product in neither list may be either.
    bool expected = product.canonical == "Cursor" || product.canonical == "Devin" || product.canonical == "Groq" ||
                    product.canonical == "RazaZaro" || product.canonical == "Amp" || product.canonical == "OpenCode Go";
    if (expected) {
      EXPECT_TRUE(product.ambiguous) << product.canonical;
    }
    if (product.canonical == "Cursor CLI" || product.canonical == "Devin CLI" || product.canonical == "ChatGPT") {
      EXPECT_FALSE(product.ambiguous) << product.canonical;
    }
    EXPECT_EQ(product.join, std::nullopt) << product.canonical;
  }
}

TEST(ModelLexicon, ManyFirstCallersGetTheSameObject) {
  constexpr int kThreads = 16;
  // Holds the threads until all 16 have arrived, so that their calls to the loader overlap instead
  // of running one after another.
  std::barrier start(kThreads);
  // Sized before the threads start: each one writes to its own slot and the vector never moves, so
  // no lock is needed.
  std::vector<const ModelLexicon*> seen(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it while the thread runs. The rest is taken by
    // reference and outlives the threads.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &load_model_lexicon();
    });
  }
  // Destroying a jthread joins it, so after this line the slots are written. Reading them earlier
  // would race with the threads.
  threads.clear();
  for (const ModelLexicon* lexicon : seen) EXPECT_EQ(lexicon, seen.front());
  EXPECT_EQ(seen.front()->families.size(), 33u);
}

TEST(MatchWords, NormalizesTextsAndFindsTheLongestFormPrefix) {
  struct Case {
    std::string text;
    MatchForm words;
  };
  // Hyphens, underscores and changes between letters and digits split words, while a point inside
  // a word stays, as in 5.3 and claude.md. Text made of marks alone gives no words.
  const Case cases[] = {
      {"GPT-5.3-Codex", {"gpt", "5.3", "codex"}},
      {"gpt_oss", {"gpt", "oss"}},
      {"a4b", {"a", "4", "b"}},
      {"Qwen3", {"qwen", "3"}},
      {"4B", {"4", "b"}},
      {"CLAUDE.md", {"claude.md"}},
      {"s-w-e", {"s", "w", "e"}},
      {"", {}},
      {" -_ ... !? ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_match_words(c.text), c.words) << c.text;

  const Forms& gpt = family_of(load_model_lexicon(), "gpt").forms;
  struct Prefix {
    MatchForm words;
    std::optional<std::size_t> length;
  };
  // The length counts the words of the form, so "g p t six" gives 3. "g" alone gives nothing,
  // because a form has to match as a whole.
  const Prefix prefixes[] = {
      {{"g", "p", "t", "six"}, 3}, {{"gpt", "six"}, 1}, {{"chat", "gpt"}, 2}, {{"g"}, std::nullopt}, {{}, std::nullopt},
  };
  for (const Prefix& p : prefixes) EXPECT_EQ(longest_form_prefix(p.words, gpt), p.length);
  // An empty form would fit in front of anything; it must count as no match, not as a match of
  // length 0.
  EXPECT_EQ(longest_form_prefix(MatchForm{"x"}, Forms{{}}), std::nullopt);
  // The longest form stands in the middle, so taking the first or the last match would give 1
  // instead of 2.
  EXPECT_EQ(longest_form_prefix(MatchForm{"a", "b"}, Forms{{"a"}, {"a", "b"}, {"a"}}), 2u);
}

// A valid family record with two markers, TIERS and MORE, that family() replaces.
constexpr std::string_view kFamily =
    R"({"id": "x", "canonical": "X", "spoken": ["x"], "misheard": ["ex"], "ambiguous": false,
        "version_join": "-", "version_format": "{major}", "tiers": [TIERS] MORE})";

// Wraps the lists in a complete document. more goes in just before the closing brace, so it has to
// begin with a comma.
std::string document(std::string families, std::string products = R"([{"canonical": "P", "spoken": ["p"]}])",
                     std::string more = "") {
  return R"({"families": )" + families + R"(, "products": )" + products + more + "}";
}

// With no arguments both markers vanish, leaving a family without tiers. Like the text for a
// document, more must begin with a comma.
std::string family(std::string tiers = "", std::string more = "") {
  std::string text(kFamily);
  text.replace(text.find("TIERS"), 5, tiers);
  // The search runs after the tiers are in place and takes the first hit, so the tiers text must
  // not contain MORE itself.
  text.replace(text.find("MORE"), 4, more);
  return text;
}

TEST(ModelLexiconReader, NamesTheFieldOfABadDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  std::string no_misheard = family();
  // Removes the key together with its comma and space, so the JSON stays well formed and the
  // missing field is what gets reported. The text must match the template exactly; otherwise find
  // gives npos and replace throws.
  no_misheard.replace(no_misheard.find(R"("misheard": ["ex"], )"), std::string(R"("misheard": ["ex"], )").size(), "");
  const Case cases[] = {
      {"family without misheard", document("[" + no_misheard + "]"), "missing field `misheard`"},
      {"twice families", document("[]", "[]", R"(, "families": [])"), "duplicate field `families`"},
      {"no products", R"({"families": []})", "missing field `products`"},
      {"tier twice spoken", document("[" + family(R"({"canonical": "T", "spoken": ["t"], "spoken": ["u"]})") + "]"),
       "duplicate field `spoken`"},
      {"tier without canonical", document("[" + family(R"({"spoken": ["t"]})") + "]"), "missing field `canonical`"},
      {"wrong type", document("[" + family("", R"(, "tier_alone_anchor": "yes")") + "]"),
       "invalid type for `tier_alone_anchor`: expected a boolean"},
  };
  for (const Case& c : cases) {
    Result<ModelLexicon> lexicon = read_model_lexicon(c.text);
    // Fatal, because error() below needs a result that failed.
    ASSERT_FALSE(lexicon.has_value()) << c.name;
    EXPECT_EQ(lexicon.error().message, c.error) << c.name;
  }
  // The closing brace is absent, so this is a syntax error and not a wrong field. Just the
  // position is checked, which leaves the wording of the message free.
  Result<ModelLexicon> malformed = read_model_lexicon(R"({"families": [], "products": [] )");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().message.find("line 1"), std::string::npos) << malformed.error().message;
}

TEST(ModelLexiconReader, ReadsDefaultsAndSkipsKeysItDoesNotTake) {
  Result<ModelLexicon> plain =
      read_model_lexicon(document("[" + family(R"({"canonical": "T", "spoken": ["t"]})") + "]"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // The tier gives neither ambiguous, misheard nor join, so the values below are the defaults.
  const ModelName& tier = plain->families[0].tiers[0];
  EXPECT_FALSE(tier.ambiguous);
  EXPECT_TRUE(tier.misheard.empty());
  EXPECT_EQ(tier.join, std::nullopt);
  // One form from the spoken text and one from the canonical "T", which becomes the same word in
  // lower case.
  EXPECT_EQ(tier.forms, (Forms{{"t"}, {"t"}}));
  EXPECT_FALSE(plain->families[0].tier_alone_anchor);

  // The same records with informative keys, repeated skipped keys and the unread sections.
  std::string annotated =
      document("[" +
                   family(R"({"canonical": "T", "spoken": ["t"], "note": "n", "note": "again", "source_urls": ["u"]})",
                          R"(, "vendor": "V", "examples": [{"spoken": "x one", "written": "X-1"}], "known": ["X-1"],
                      "pattern": "{version}", "legacy": false, "notes": "free", "source_urls": [])") +
                   "]",
               R"([{"canonical": "P", "spoken": ["p"], "note": {"families": 1, "families": 2}}])",
               R"(, "version": 1, "conventions": {"spoken_strings": "s"}, "effort_words": [{"canonical": "low"}],
         "effort_meta": {"cue_words": ["on"], "note": "n", "sources": []})");
  // "note" appears twice in the tier, and "families" twice inside a skipped value. Repeated keys
  // are an error just where the reader takes the key, so this text must still be read.
  Result<ModelLexicon> full = read_model_lexicon(annotated);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  // Compares the whole lexicons, so a skipped key that had any effect on a record would show.
  EXPECT_EQ(*full, *plain);
}

}  // namespace
}  // namespace murmlet
