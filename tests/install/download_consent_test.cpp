/*
 * Tests that downloads wait for consent: the catalog of license groups is parsed and matched
 * against requested ids, platform and settings, and a gate refuses until the terms and the
 * matching groups are accepted. The fixture builds a runtime over a temporary data folder with the
 * terms already accepted, so its tests start at the group check. Acknowledging a group must show
 * in three places, the live settings, the settings file and a published event, while a refused
 * call must leave all three untouched. The remaining tests cover decoding of acknowledgments and
 * opening license links. Several expectations name macOS groups, so they hold only where
 * kLicencePlatform is that platform.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

#include "app/runtime.h"
#include "features/models/consent_commands.h"
#include "store/settings.h"
#include "support/fake_url_opener.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::FakeUrlOpener;
using testing::RecordingEventSink;
using testing::TempDir;

// The id must be one the catalog holds. The reference points into the catalog's own groups and is
// used after the local result is gone, so it relies on the catalog staying alive.
const LicenseGroup& catalog_group(std::string_view id) {
  auto catalog = download_license_catalog();
  EXPECT_TRUE(catalog.has_value());
  auto found = std::ranges::find_if((*catalog)->groups, [&](const LicenseGroup& group) { return group.id == id; });
  EXPECT_NE(found, (*catalog)->groups.end()) << id;
  return *found;
}

// Settings that pass the terms check, so that a refusal from the gate is about a license group.
// The time matters as well as the version: the gate test blanks it to bring the terms refusal
// back.
Settings accepted_terms_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-12-16T09:00:00Z";
  return settings;
}

// The data folder's tree, as the start of the program makes it.
void make_data_tree(const std::filesystem::path& root) {
  for (const char* name : {"meetings", "dictations", "models", "logs", "migrations"}) {
    std::filesystem::create_directories(root / name);
  }
}

// Wraps the commands so that success reads as an empty string and a refusal as its message, which
// lets a test compare both with one EXPECT_EQ.
struct ConsentFixture : ::testing::Test {
  TempDir temp;
  // Members are initialised in the order they are declared, so the comma expression makes the
  // folders after temp exists and before the store is opened on them. Moving this below runtime
  // would break that order.
  bool tree_made = (make_data_tree(temp.path()), true);
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(
      make_data_store(temp.path()),
      initial_app_state(accepted_terms_settings(), std::nullopt, PermissionState::Unsupported));
  RecordingEventSink events;

  std::string gate(std::vector<std::string> ids) {
    auto passed = ensure_download_licences_acknowledged(*runtime, ids);
    return passed ? "" : passed.error().message;
  }
  std::string acknowledge(std::vector<Acknowledgment> acknowledgments) {
    auto state = acknowledge_download_terms(*runtime, events.sink(), acknowledgments);
    return state ? "" : state.error().message;
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the state.
  Settings live_settings() {
    auto state = lock(runtime->app_state);
    return (**state).settings;
  }
  // Counts just the app-state events; an event of another name does not disturb the expected
  // numbers.
  std::size_t published() const {
    auto all = events.events();
    return std::ranges::count_if(all, [](const auto& event) { return event.event == "app-state"; });
  }
};

TEST(DownloadLicenseCatalog, HoldsEveryGroupInOrderWithCompleteRecords) {
  auto catalog = download_license_catalog();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  std::vector<std::string> ids;
  for (const LicenseGroup& group : (*catalog)->groups) {
    ids.push_back(group.id);
    EXPECT_EQ(group.version.size(), 64u) << group.id;
    // isxdigit also accepts A to F, so the second test is what limits versions to lower case.
    EXPECT_TRUE(std::ranges::all_of(group.version, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_FALSE(group.links.empty()) << group.id;
    for (const LicenseLink& link : group.links) EXPECT_TRUE(link.url.starts_with("https://")) << link.url;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"nvidia-granite-cuda12", "nvidia-sherpa-cuda13", "nvidia-prism-cuda13",
                                           "nvidia-llama-cuda13", "lfm2.5-1.2b", "lfm2.5-2.6b", "ffmpeg-windows",
                                           "ffmpeg-macos"}));
  EXPECT_EQ(catalog_group("nvidia-sherpa-cuda13").links.size(), 4u);
  EXPECT_EQ(catalog_group("lfm2.5-1.2b").title, "LFM2.5-1.2B Instruct");
}

TEST(DownloadLicenseCatalog, ReportsAParseFailureWithItsPrefix) {
  // In order: JSON that is cut off, valid JSON without the groups key, and a group that lacks some
  // of its fields.
  const std::string broken[] = {
      "{\"groups\": [",
      "{\"schemaVersion\": 1}",
      "{\"groups\": [{\"id\": \"x\", \"version\": \"v\"}]}",
  };
  for (const std::string& text : broken) {
    auto parsed = parse_download_license_catalog(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().message.starts_with("Cannot read download license information: "))
        << parsed.error().message;
    EXPECT_GT(parsed.error().message.size(), 41u);
  }
  // Keys other than the groups are skipped.
  auto minimal = parse_download_license_catalog("{\"schemaVersion\": 7, \"extra\": true, \"groups\": []}");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->groups.empty());
}

TEST(DownloadLicenseCatalog, MatchesGroupsOfThisPlatformWhoseTermsAreNotAcknowledgedAtTheirVersion) {
  auto catalog = download_license_catalog();
  ASSERT_TRUE(catalog.has_value());
  const auto& groups = (*catalog)->groups;
  Settings stale = default_settings();
  // An entry under the right id whose version has its first character replaced by 0. The case
  // below expects the group to be asked for again, so having an entry is not enough: the version
  // must match.
  stale.component_acknowledgments["lfm2.5-1.2b"] = "0" + catalog_group("lfm2.5-1.2b").version.substr(1);
  Settings acknowledged = default_settings();
  acknowledged.component_acknowledgments["lfm2.5-1.2b"] = catalog_group("lfm2.5-1.2b").version;
  // The settings are held by reference, so the objects named in the table must be declared before
  // it and outlive it.
  struct Case {
    std::vector<std::string> ids;
    const Settings& settings;
    std::vector<std::string> expected;
  };
  const Settings none = default_settings();
  const Case cases[] = {
      {{}, none, {}},
      {{"ffmpeg"}, none, {"ffmpeg-macos"}},
      {{"granite-speech-4.1-2b-nar-q8"}, none, {}},  // a Windows group
      {{"lfm2.5-2.6b", "lfm2.5-1.2b"}, none, {"lfm2.5-1.2b", "lfm2.5-2.6b"}},
      {{"LFM2.5-1.2B"}, none, {}},
      {{"lfm2.5-1.2b"}, stale, {"lfm2.5-1.2b"}},
      {{"lfm2.5-1.2b"}, acknowledged, {}},
      {{"moonshine-medium"}, none, {}},
  };
  // The requested ids are not group ids: "ffmpeg" yields ffmpeg-macos. Matches come in catalog
  // order, so asking for 2.6b before 1.2b still gives 1.2b first, and case counts, so
  // "LFM2.5-1.2B" matches nothing.
  for (const Case& item : cases) {
    std::vector<std::string> matched;
    for (const LicenseGroup* group : license_groups_matching(groups, item.ids, kLicencePlatform, item.settings)) {
      matched.push_back(group->id);
    }
    EXPECT_EQ(matched, item.expected) << ::testing::PrintToString(item.ids);
  }
  // The same id with "windows" passed in gives the other ffmpeg group, so the platform argument
  // decides and not the machine running the test.
  std::vector<std::string> windows;
  for (const LicenseGroup* group :
       license_groups_matching(groups, std::vector<std::string>{"ffmpeg"}, "windows", none)) {
    windows.push_back(group->id);
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"ffmpeg-windows"}));
}

TEST_F(ConsentFixture, GateAsksForTermsThenForTheFirstPendingGroup) {
  // Both groups are pending but the message names one, by its title and not its id.
  EXPECT_EQ(gate({"lfm2.5-1.2b", "ffmpeg"}),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-1.2B Instruct in Models before downloading.");
  EXPECT_EQ(gate({"ffmpeg"}),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review Audio and video import in Models before downloading.");
  EXPECT_EQ(gate({"moonshine-medium"}), "");
  EXPECT_EQ(gate({}), "");
  EXPECT_TRUE(gate({"qwen3-asr-1.7b-fp16-cuda"}).starts_with("Sherpa CUDA runtime downloads are paused"));

  {
    // The braces end the lock before gate runs, since gate has to read these same settings.
    auto state = lock(runtime->app_state);
    (**state).settings.terms_accepted_at = "   ";
  }
  // A time of spaces alone counts as not accepted, although the version is still 1. The empty list
  // and moonshine-medium passed above and are refused here, so the terms are checked before the
  // ids are looked at.
  for (std::vector<std::string> ids : {std::vector<std::string>{}, {"moonshine-medium"}, {"lfm2.5-1.2b"}}) {
    EXPECT_EQ(gate(ids), "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  }
}

TEST_F(ConsentFixture, AcknowledgingRecordsTheGroupAndOpensTheGate) {
  const LicenseGroup& lfm = catalog_group("lfm2.5-1.2b");
  auto before = get_download_requirements(*runtime, std::vector<std::string>{"lfm2.5-1.2b", "ffmpeg"});
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].id, "lfm2.5-1.2b");
  EXPECT_EQ((*before)[1].id, "ffmpeg-macos");

  EXPECT_EQ(acknowledge({{lfm.id, lfm.version}}), "");
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(live_settings().component_acknowledgments.at("lfm2.5-1.2b"), lfm.version);
  // Read back through the store, because the live settings alone would not show that the
  // acknowledgment reached the disk.
  auto stored = load_settings(runtime->store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->component_acknowledgments.at("lfm2.5-1.2b"), lfm.version);
  EXPECT_EQ(gate({"lfm2.5-1.2b"}), "");
  auto after = get_download_requirements(*runtime, std::vector<std::string>{"lfm2.5-1.2b"});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());

  // Again: one entry, stored and published once more.
  EXPECT_EQ(acknowledge({{lfm.id, lfm.version}}), "");
  EXPECT_EQ(published(), 2u);
  EXPECT_EQ(live_settings().component_acknowledgments.size(), 1u);
}

TEST_F(ConsentFixture, RefusedAcknowledgmentsStoreNothingOfTheCall) {
  const LicenseGroup& lfm = catalog_group("lfm2.5-1.2b");
  const LicenseGroup& nvidia = catalog_group("nvidia-granite-cuda12");
  EXPECT_EQ(acknowledge({}), "Choose the license terms to acknowledge.");
  // Each list from here on starts with a valid acknowledgment. The checks at the end would find it
  // stored if entries were applied one by one instead of after the whole list had been checked.
  EXPECT_EQ(acknowledge({{lfm.id, lfm.version}, {"lfm2.5-2.6b", lfm.version}}),
            "These license terms have changed. Review them again before downloading.");
  EXPECT_EQ(acknowledge({{lfm.id, lfm.version}, {"no-such-group", lfm.version}}),
            "These license terms have changed. Review them again before downloading.");
  // The version is the right one here, so the platform alone causes the refusal.
  EXPECT_EQ(acknowledge({{lfm.id, lfm.version}, {nvidia.id, nvidia.version}}), "These terms are for another platform.");
  EXPECT_TRUE(live_settings().component_acknowledgments.empty());
  EXPECT_FALSE(std::filesystem::exists(temp / "settings.json"));
  EXPECT_EQ(published(), 0u);
}

TEST(DownloadConsentArguments, ReadsAnAcknowledgmentAsARecordOrAPair) {
  auto record = decode_acknowledgment(json::Value{{"id", "a"}, {"version", "b"}, {"extra", 1}});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->id, "a");
  EXPECT_EQ(record->version, "b");
  auto pair = decode_acknowledgment(json::Value::array({"a", "b"}));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->version, "b");
  // Too few elements, too many, a record without its version, a version that is not a string, and
  // a bare string.
  for (const json::Value& bad : {json::Value::array({"a"}), json::Value::array({"a", "b", "c"}),
                                 json::Value{{"id", "a"}}, json::Value::array({"a", 5}), json::Value("a")}) {
    EXPECT_FALSE(decode_acknowledgment(bad).has_value()) << bad.dump();
  }
}

TEST(DownloadLicenseLinks, OpensALinkOfAnyGroupByIndexOnly) {
  FakeUrlOpener opener;
  const LicenseGroup& nvidia = catalog_group("nvidia-granite-cuda12");
  // The number of links is the first index past the end, so this tests the exact boundary.
  auto past_end = open_download_license(nvidia.id, nvidia.links.size());
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message, "Unknown license link.");
  // Differs from a real id just in the case of its first letters, so ids are compared exactly.
  auto unknown = open_download_license("NVIDIA-granite-cuda12", 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown license link.");

  ASSERT_TRUE(open_download_license(nvidia.id, 0).has_value());
  // The list must hold this one call, which also shows that the two refused attempts opened
  // nothing.
  EXPECT_EQ(opener.wait_for_calls(1),
            (std::vector<std::vector<std::string>>{{"https://docs.nvidia.com/cuda/archive/12.8.1/eula/index.html"}}));
}

}  // namespace
}  // namespace murmlet
