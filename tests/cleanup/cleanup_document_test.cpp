/*
 * Fixes what a cleanup document holds at its creation and how its list of edits is written as
 * JSON. One test builds a document from a text and an outcome, the other hands edits straight to
 * the writer, so no text is cleaned here.
 */
#include "cleanup/cleanup_document.h"

#include <gtest/gtest.h>
#include <vector>

namespace murmlet::cleanup {
namespace {

TEST(CleanupDocument, ANewDocumentHoldsOnlyItsTextAndOutcome) {
  CleanupDocument document = new_cleanup_document("hello there", "safe_formatting");
  EXPECT_EQ(document.text, "hello there");
  EXPECT_EQ(document.outcome, "safe_formatting");
  EXPECT_TRUE(document.edits.empty());
  EXPECT_EQ(document.profile, "");
  EXPECT_EQ(document.structured_edit_count, 0u);
  // Absence is what counts from here on: a present 0.0 or an empty string would fail these checks.
  EXPECT_FALSE(document.punctuation_ms);
  EXPECT_FALSE(document.model_edits_json);
  EXPECT_FALSE(document.accelerator);
  EXPECT_FALSE(document.pre_model_text);
  EXPECT_FALSE(document.publication_stage);
  EXPECT_FALSE(document.punctuation_source);
  EXPECT_FALSE(document.guard_reason);
}

TEST(CleanupDocument, EditListsAreCompactJsonInTheRecordsOrder) {
  // The third edit sits at 2^64 - 1, where a writer that went through a double would lose digits.
  const std::vector<CleanupEdit> edits = {
      {0, 8, "say \"hi\"", "a\\b\nc", "terminal_period", "r0123456789abcdef"},
      {9, 9, "", "caf\u00E9", "local_model_case", "r0123456789abcdef"},
      {18446744073709551615ULL, 18446744073709551615ULL, "\t", "", "x", "r"},
  };
  EXPECT_EQ(write_cleanup_edits_json(edits),
            R"([{"startByte":0,"endByte":8,"source":"say \"hi\"","replacement":"a\\b\nc","origin":"terminal_period",)"
            R"("sourceRevision":"r0123456789abcdef"},{"startByte":9,"endByte":9,"source":"","replacement":"caf)"
            "\u00E9"
            R"(","origin":"local_model_case","sourceRevision":"r0123456789abcdef"},)"
            R"({"startByte":18446744073709551615,"endByte":18446744073709551615,"source":"\t","replacement":"",)"
            R"("origin":"x","sourceRevision":"r"}])");
  EXPECT_EQ(write_cleanup_edits_json({}), "[]");
  // A text that is not UTF-8 cannot be written; the caller then leaves the field absent.
  const std::vector<CleanupEdit> broken = {{0, 1, "\xFF", "", "x", "r"}};
  EXPECT_EQ(write_cleanup_edits_json(broken), std::nullopt);
}

}  // namespace
}  // namespace murmlet::cleanup
