/*
 * Runs the converter lookup against a table of small file trees and compares the path or error
 * text it ends with. Each case is built in its own temporary folder, with "%T" in its strings
 * replaced by that folder's path. The environment is set next, then read_converter_config runs and
 * its result goes into locate_ffmpeg. The order matters: files and variables have to be in place
 * before either lookup call, and the strings behind the variables are declared ahead of the guards
 * that use them.
 */
#include "media_support/converter_lookup.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// "%T" in a case stands for the test's temporary folder.
std::string expand_temp(std::string text, const fs::path& temp) {
  // Replaces each occurrence, since a search path may hold several: with the folder /tmp/x,
  // "%T/bin1:%T/bin2" becomes "/tmp/x/bin1:/tmp/x/bin2". Text without the marker comes back
  // unchanged.
  for (std::size_t at = text.find("%T"); at != std::string::npos; at = text.find("%T", at)) {
    text.replace(at, 2, temp.string());
  }
  return text;
}

// One row of the table. The rows use designated initializers, so their fields must follow the
// declaration order here, and a field left out is an empty optional, list or string.
struct LookupCase {
  const char* name;
  // Without a value no converter.json is written at all, which is a different case from a file
  // whose content is rejected.
  std::optional<std::string> converter_json;  // the whole content of <data>/converter.json
  std::vector<std::string> files;             // regular files, relative to the temporary folder
  std::vector<std::string> folders;
  // Both halves are joined to the temporary folder, so the link itself holds an absolute target.
  // The target need not exist; that is how the dangling link is made.
  std::vector<std::pair<std::string, std::string>> links;  // link, target (relative)
  // No value and an empty string are separate cases: without a value the lookup goes on to later
  // places, while an empty string is expected to fail.
  std::optional<std::string> ffmpeg_variable;              // MURMLET_FFMPEG
  std::string search_path;                                 // PATH
  // When set, locate_ffmpeg is handed this instead of what read_converter_config found.
  std::optional<std::string> configured_argument;
  std::string expected_path;  // relative to the temporary folder; empty when a failure is expected
  // Decides which way a row is checked: empty means a path must be found, anything else is the
  // exact message of the failure.
  std::string_view expected_error;
};

// An explicit choice that cannot be used must end in an error even though a usable ffmpeg is on
// the PATH, so those rows place bin1/ffmpeg there as bait.
TEST(ConverterLookup, FindsTheConverterInItsOrderAndNeverFallsPastAnExplicitChoice) {
  // Most rows hold a second, lower-ranked converter, so a wrong order shows as a wrong path and
  // not as a failure. In the long PATH row, the missing folder, the folder named ffmpeg, the file
  // ffmpeg.txt, the empty entry and the relative entry bin4 are all passed over before bin3 wins
  // over the later absolute bin4.
  const std::vector<LookupCase> cases = {
      {.name = "converter.json naming a file wins over the PATH",
       .converter_json = "\"%T/chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "chosen/ffmpeg"},
      {.name = "white space around the string is allowed",
       .converter_json = " \n\t\"%T/chosen/ffmpeg\"\r\n ",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "chosen/ffmpeg"},
      {.name = "converter.json naming a link to a file",
       .converter_json = "\"%T/chosen/ffmpeg\"",
       .files = {"real/ffmpeg-5.1", "bin1/ffmpeg"},
       .links = {{"chosen/ffmpeg", "real/ffmpeg-5.1"}},
       .search_path = "%T/bin1",
       .expected_path = "chosen/ffmpeg"},
      {.name = "an object is no configuration",
       .converter_json = "{\"path\":\"%T/chosen/ffmpeg\"}",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "two strings are no configuration",
       .converter_json = "\"%T/chosen/ffmpeg\" \"%T/chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a string naming a folder is no configuration",
       .converter_json = "\"%T/chosen\"",
       .files = {"bin1/ffmpeg"},
       .folders = {"chosen"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a vanished file is ignored, not reported",
       .converter_json = "\"%T/gone/ffmpeg\"",
       .files = {"bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a relative path is no configuration",
       .converter_json = "\"chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a byte order mark before the string is no configuration",
       .converter_json = "\xEF\xBB\xBF\"%T/chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a string with a NUL is no configuration",
       .converter_json = "\"%T/chosen/ffmpeg\\u0000.txt\"",
       .files = {"chosen/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "tools/ffmpeg beside the application",
       .files = {"app/tools/ffmpeg", "bin1/ffmpeg", "data/tools/ffmpeg/bin/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "app/tools/ffmpeg"},
      {.name = "converter.json comes before the copy beside the application",
       .converter_json = "\"%T/chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "app/tools/ffmpeg"},
       .expected_path = "chosen/ffmpeg"},
      {.name = "a folder tools/ffmpeg beside the application is passed over",
       .files = {"bin1/ffmpeg"},
       .folders = {"app/tools/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a configured path that is gone does not fall through",
       .files = {"bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .configured_argument = "%T/gone/ffmpeg",
       .expected_error = kConfiguredConverterMissingMessage},
      {.name = "MURMLET_FFMPEG naming a file",
       .files = {"own/ffmpeg-build", "bin1/ffmpeg", "data/tools/ffmpeg/bin/ffmpeg"},
       .ffmpeg_variable = "%T/own/ffmpeg-build",
       .search_path = "%T/bin1",
       .expected_path = "own/ffmpeg-build"},
      {.name = "MURMLET_FFMPEG naming a folder while ffmpeg is on the PATH",
       .files = {"bin1/ffmpeg"},
       .folders = {"own"},
       .ffmpeg_variable = "%T/own",
       .search_path = "%T/bin1",
       .expected_error = kFfmpegVariableNotAFileMessage},
      {.name = "MURMLET_FFMPEG set but empty",
       .files = {"bin1/ffmpeg"},
       .ffmpeg_variable = "",
       .search_path = "%T/bin1",
       .expected_error = kFfmpegVariableNotAFileMessage},
      {.name = "the configured converter comes before MURMLET_FFMPEG",
       .converter_json = "\"%T/chosen/ffmpeg\"",
       .files = {"chosen/ffmpeg", "own/ffmpeg"},
       .ffmpeg_variable = "%T/own/ffmpeg",
       .expected_path = "chosen/ffmpeg"},
      {.name = "the hand-placed file comes before the PATH",
       .files = {"data/tools/ffmpeg/bin/ffmpeg", "bin1/ffmpeg"},
       .search_path = "%T/bin1",
       .expected_path = "data/tools/ffmpeg/bin/ffmpeg"},
      {.name = "the first PATH folder holding a regular file named ffmpeg",
       .files = {"bin3/ffmpeg", "bin4/ffmpeg", "bin2/ffmpeg.txt"},
       .folders = {"bin1/ffmpeg"},
       .search_path = "%T/missing:%T/bin1:%T/bin2::bin4:%T/bin3:%T/bin4",
       .expected_path = "bin3/ffmpeg"},
      {.name = "a link on the PATH to a file elsewhere",
       .files = {"real/ffmpeg-5.1"},
       .links = {{"bin1/ffmpeg", "real/ffmpeg-5.1"}},
       .search_path = "%T/bin1",
       .expected_path = "bin1/ffmpeg"},
      {.name = "a dangling link on the PATH is passed over",
       .files = {"bin2/ffmpeg"},
       .links = {{"bin1/ffmpeg", "real/gone"}},
       .search_path = "%T/bin1:%T/bin2",
       .expected_path = "bin2/ffmpeg"},
      {.name = "nothing anywhere",
       .folders = {"bin1", "data/tools"},
       .search_path = "%T/bin1",
       .expected_error = kFfmpegRequiredMessage},
  };

  // A new temporary folder for each row keeps files of one case from satisfying the next.
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path data = temp / "data";
    fs::create_directories(data);
    fs::create_directories(temp / "app");
    // The content is plain text, so a row can only succeed if the lookup accepts a file without
    // running it.
    for (const auto& file : c.files) write_file(temp / file, "stand-in converter");
    for (const auto& folder : c.folders) fs::create_directories(temp / folder);
    for (const auto& [link, target] : c.links) {
      // Creating a symbolic link does not create the folders above it, and a folder such as bin1
      // may exist only for its link.
      fs::create_directories((temp / link).parent_path());
      fs::create_symlink(temp / target, temp / link);
    }
    // The folder's path goes into the JSON text unescaped, so it must hold no quote or backslash.
    if (c.converter_json) write_file(data / "converter.json", expand_temp(*c.converter_json, temp.path()));
    std::optional<std::string> variable;
    if (c.ffmpeg_variable) variable = expand_temp(*c.ffmpeg_variable, temp.path());
    // nullptr stands for a variable without a value, which keeps that case apart from the empty
    // string.
    ScopedEnv murmlet_variable("MURMLET_FFMPEG", variable ? variable->c_str() : nullptr);
    ScopedEnv legacy_variable("LANTERNWICK_FFMPEG", nullptr);
    std::string search_path = expand_temp(c.search_path, temp.path());
    ScopedEnv path_variable("PATH", search_path.c_str());

    // Only this call is given the application folder, so the copy in app/tools can reach
    // locate_ffmpeg only through the configured path.
    std::optional<fs::path> configured = read_converter_config(data, temp / "app");
    // A file that is gone is dropped by read_converter_config, so a configured path that has
    // vanished can be tested only by handing it over directly.
    if (c.configured_argument) configured = fs::path(expand_temp(*c.configured_argument, temp.path()));
    auto found = locate_ffmpeg(data, configured);

    if (c.expected_error.empty()) {
      // The result may be dereferenced only after this check. A failure here leaves the whole
      // test, so the rows after it do not run.
      ASSERT_TRUE(found) << found.error().message;
      // The path is compared as it was found, without resolving links: a link bin1/ffmpeg to
      // real/ffmpeg-5.1 must be reported as bin1/ffmpeg.
      EXPECT_EQ(*found, temp / c.expected_path);
    } else {
      ASSERT_FALSE(found) << "found " << found->string();
      EXPECT_EQ(found.error().message, c.expected_error);
    }
  }
}

}  // namespace
}  // namespace murmlet
