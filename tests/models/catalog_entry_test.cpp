/*
 * Checks that looking up a model id gives back the right record, from two directions. The first
 * test walks an expected list from the support code and compares the kind of each entry found. The
 * second starts from the model tables, looks up every id in them and gathers the ids in one shared
 * set, which is then compared with the same list, so a row added to a table but not to the list
 * fails.
 */
#include "models/catalog_entry.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

#include "support/expected_catalog.h"

namespace murmlet {
namespace {

using testing::kExpectedCatalog;
using testing::kind_of;

TEST(CatalogEntry, NamesTheKindOfEveryCatalogModel) {
  for (const testing::ExpectedCatalogModel& model : kExpectedCatalog) {
    SCOPED_TRACE(model.id);
    std::optional<CatalogEntry> entry = find_catalog_entry(model.id);
    ASSERT_TRUE(entry.has_value());
    // The kind is the variant's index, so this compares which record type came back and not what
    // the record holds.
    EXPECT_EQ(entry->index(), model.kind);
  }
  // Ids match exactly: other letter case, a trailing space or a bare family name finds nothing.
  for (std::string_view unknown : {"", "Whisper-small-metal", "local-rules ", "murmlet-punct-v3", "moonshine"}) {
    EXPECT_FALSE(find_catalog_entry(unknown).has_value()) << unknown;
  }
  EXPECT_TRUE(std::get<MoonshineModelEntry>(*find_catalog_entry("moonshine-tiny-streaming")).live_preview);
  EXPECT_FALSE(std::get<MoonshineModelEntry>(*find_catalog_entry("moonshine-small")).live_preview);
  EXPECT_EQ(std::get<PunctuationPackageEntry>(*find_catalog_entry("murmlet-punct-v2")).package, PunctuationModelId::V2);
}

// No id is in two tables, so which table is asked first never matters; and the expected list
// holds every model of every table.
template <class Record>
void expect_table_resolves_to_itself(const std::vector<Record>& table, std::set<std::string>& seen) {
  for (const Record& record : table) {
    SCOPED_TRACE(record.id);
    // `seen` is shared by all calls, so an id repeated within one table fails here as well.
    EXPECT_TRUE(seen.insert(record.id).second) << "in two tables";
    std::optional<CatalogEntry> entry = find_catalog_entry(record.id);
    ASSERT_TRUE(entry.has_value());
    // Must come before std::get, which throws when another alternative is held.
    ASSERT_TRUE(std::holds_alternative<Record>(*entry));
    EXPECT_EQ(std::get<Record>(*entry).title, record.title) << "the entry carries the table's record";
  }
}

TEST(CatalogEntry, EachTableModelResolvesToItsOwnRecord) {
  std::set<std::string> seen;
  expect_table_resolves_to_itself(whisper_metal_models(), seen);
  expect_table_resolves_to_itself(qwen3_gguf_models(), seen);
  expect_table_resolves_to_itself(text_model_descriptors(), seen);
  expect_table_resolves_to_itself(optional_sherpa_models(), seen);
  expect_table_resolves_to_itself(optional_whisper_models(), seen);
  expect_table_resolves_to_itself(cuda_speech_models(), seen);
  std::set<std::string> listed;
  for (const testing::ExpectedCatalogModel& model : kExpectedCatalog) {
    // These five kinds have no table among the calls above, so their ids can't be in `seen`.
    const bool table_kind = model.kind != kind_of<GranitePackageEntry> &&
                            model.kind != kind_of<PunctuationPackageEntry> &&
                            model.kind != kind_of<DiarizationPackageEntry> && model.kind != kind_of<LocalRulesEntry> &&
                            model.kind != kind_of<MoonshineModelEntry>;
    if (table_kind) listed.emplace(model.id);
  }
  EXPECT_EQ(listed, seen);
}

}  // namespace
}  // namespace murmlet
