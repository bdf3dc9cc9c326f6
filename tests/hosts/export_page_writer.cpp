// Writes the golden meeting's HTML export, with its embedded font and paper, for the browser test
// that opens it in Chromium.
//
//   export_page_writer <folder>
//
// Makes a data folder inside <folder>, stores the meeting there and exports it as
// <folder>/meeting.html through the real export; prints the page's path, or the failure.
#include <cstdio>
#include <filesystem>

#include "meeting_export/document_fixture.h"
#include "meeting_export/export.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_page_writer <folder>\n");
    return 2;
  }
  fs::path folder = fs::absolute(argv[1]);
  fs::create_directories(folder / "data" / "meetings");
  fs::create_directories(folder / "data" / "migrations");
  murmlet::MeetingLibraryContext meetings{.store = murmlet::make_data_store(fs::canonical(folder / "data"))};
  if (auto written = murmlet::write_meeting_record(meetings, murmlet::testing::golden_meeting()); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  fs::path page = folder / "meeting.html";
  if (auto exported = murmlet::run_meeting_export(meetings, "golden", page.string(), "html", std::nullopt); !exported) {
    std::fprintf(stderr, "%s\n", exported.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", page.c_str());
  return 0;
}
