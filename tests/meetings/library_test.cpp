#include "meetings/library.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(MeetingIds, ListingsRefuseOrPassOverANameThatIsNotUtf8) {
  testing::TempDir temp;
  DataStore store = make_data_store(temp.path());
  fs::create_directories(temp / "meetings");
  for (const char* name : {"b.json", "a.json", "\xff\xfe.json", "notes.txt", "c.json.tmp"}) {
    std::ofstream(temp / "meetings" / name) << "{}";
  }

  auto strict = list_meeting_ids(store);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "A meeting filename is invalid.");

  auto lenient = list_meeting_ids(store, MeetingIdListing{.skip_invalid_names = true});
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
  EXPECT_EQ(*lenient, (std::vector<std::string>{"a", "b"}));
}

TEST(MeetingIds, OnlyTheCappedListingRefusesALibraryOverItsLimit) {
  testing::TempDir temp;
  DataStore store = make_data_store(temp.path());
  fs::create_directories(temp / "meetings");
  for (std::size_t i = 0; i <= kMeetingLibraryMaxRecords; ++i) {
    std::ofstream(temp / "meetings" / (std::to_string(i) + ".json"));
  }

  auto capped = list_meeting_ids(store);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "The meeting library exceeds the 20,000-record limit.");

  auto uncapped = list_meeting_ids(store, MeetingIdListing{.capped = false});
  ASSERT_TRUE(uncapped.has_value()) << uncapped.error().message;
  EXPECT_EQ(uncapped->size(), kMeetingLibraryMaxRecords + 1);
}

}  // namespace
}  // namespace murmlet
