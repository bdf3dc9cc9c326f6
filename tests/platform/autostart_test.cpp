/*
 * Follows an autostart entry from the choice of its path, through its rendered text, to installing
 * and removing it on a real file system. Path and text rules are checked as tables of cases, while
 * the tests that touch files first build an AutostartHome, which points the environment at
 * temporary folders. The functions take no folder argument and find their place through HOME and
 * XDG_CONFIG_HOME, so a ScopedEnv has to outlive the calls that depend on it.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Autostart, EntryLivesUnderTheXdgConfigHomeOrTheHomeFolder) {
  struct Case {
    const char* home;
    const char* config_home;
    std::string expected;  // empty: the home folder is unavailable
  };
  // An absolute XDG_CONFIG_HOME wins even when HOME is unset. Unset, empty or relative, it is
  // passed over for .config under HOME, and HOME must itself be absolute: "home/u" gives the
  // error, not a path relative to the working folder.
  const Case cases[] = {
      {"/home/u", "/xdg", "/xdg/autostart/studio.hollowmere.murmlet.desktop"},
      {"/home/u", nullptr, "/home/u/.config/autostart/studio.hollowmere.murmlet.desktop"},
      {"/home/u", "", "/home/u/.config/autostart/studio.hollowmere.murmlet.desktop"},
      {"/home/u", "relative/xdg", "/home/u/.config/autostart/studio.hollowmere.murmlet.desktop"},
      {nullptr, "/xdg", "/xdg/autostart/studio.hollowmere.murmlet.desktop"},
      {nullptr, nullptr, ""},
      {"", nullptr, ""},
      {"home/u", nullptr, ""},
  };
  for (const Case& c : cases) {
    // A null pointer stands for an unset variable, and building a std::string from one is
    // undefined, so the trace puts a word in its place.
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.config_home ? c.config_home : "(unset)"));
    ScopedEnv home("HOME", c.home), config_home("XDG_CONFIG_HOME", c.config_home);
    auto path = autostart_entry_path("studio.hollowmere.murmlet");
    if (c.expected.empty()) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message, "The user home directory is unavailable.");
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().message;
      EXPECT_EQ(path->string(), c.expected);
    }
  }
}

TEST(Autostart, ExecLineQuotesAndEscapesTheProgramPath) {
  // Two layers of escaping stack up. Inside quotes a dollar, backtick or backslash gets a
  // backslash, and then each backslash is doubled for the entry's string format: one backslash in
  // the path ends as four in the file, and $ as two backslashes and $. A percent sign is doubled
  // because a single one starts a field code, and needs no quotes by itself.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/Murmlet/Murmlet", "Exec=/opt/Murmlet/Murmlet --startup"},
      {"/home/u/R&D's apps/Murmlet", "Exec=\"/home/u/R&D's apps/Murmlet\" --startup"},
      {"/home/u/100%/Murmlet", "Exec=/home/u/100%%/Murmlet --startup"},
      {"/home/u/$HOME `x`/Murmlet", "Exec=\"/home/u/\\\\$HOME \\\\`x\\\\`/Murmlet\" --startup"},
      {"/home/u/back\\slash/Murmlet", "Exec=\"/home/u/back\\\\\\\\slash/Murmlet\" --startup"},
      {"/home/u/caf\xc3\xa9 (2)/Murmlet", "Exec=\"/home/u/caf\xc3\xa9 (2)/Murmlet\" --startup"},
  };
  for (const auto& [program, exec_line] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(render_autostart_entry(program),
              "[Desktop Entry]\nType=Application\nName=Murmlet\n" + std::string(exec_line) + "\n");
  }
}

// A fresh home and data folder, and no XDG_CONFIG_HOME, so the entry goes under the home.
struct AutostartHome {
  // Members are built in this order and destroyed in reverse: both folders must exist before their
  // paths go into the environment, and the variables go before the folders they name.
  TempDir home;
  TempDir data;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
};

TEST(Autostart, InstallsInPrivateNewFoldersAndRemovesAgain) {
  AutostartHome sandbox;
  const TempDir& home = sandbox.home;
  const auto entry = home / ".config/autostart/studio.hollowmere.murmlet.desktop";

  ASSERT_TRUE(install_autostart_entry("studio.hollowmere.murmlet", "/opt/Murmlet/Murmlet").has_value());
  EXPECT_EQ(testing::read_file(entry), render_autostart_entry("/opt/Murmlet/Murmlet"));
  // The home starts empty, so both folders were made by the install. The mask 0777 drops the file
  // type bits and leaves the permissions, where 0700 lets in the owner alone.
  for (const auto& folder : {home / ".config", home / ".config/autostart"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Writing again replaces the entry and leaves no temporary file.
  ASSERT_TRUE(install_autostart_entry("studio.hollowmere.murmlet", "/opt/Other/Murmlet").has_value());
  EXPECT_EQ(testing::read_file(entry), render_autostart_entry("/opt/Other/Murmlet"));
  // The empty braces make the end iterator, so the distance is the number of names in the folder;
  // 1 is the entry itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

  ASSERT_TRUE(remove_autostart_entry("studio.hollowmere.murmlet").has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Removing an entry that is already gone counts as success, so callers need not check for it
  // first.
  EXPECT_TRUE(remove_autostart_entry("studio.hollowmere.murmlet").has_value());
}

TEST(Autostart, FailuresSayWhatCouldNotBeDone) {
  AutostartHome sandbox;
  const TempDir& home = sandbox.home;

  testing::write_file(home / ".config", "a file where the folder belongs");
  auto blocked = install_autostart_entry("studio.hollowmere.murmlet", "/opt/Murmlet/Murmlet");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "Cannot create the autostart folder: Not a directory");
  // The plain file has to go before the folders of the same name can be made below.
  std::filesystem::remove(home / ".config");

  // A folder in the entry's place cannot be replaced; the temporary file goes again.
  std::filesystem::create_directories(home / ".config/autostart/studio.hollowmere.murmlet.desktop/x");
  auto replaced = install_autostart_entry("studio.hollowmere.murmlet", "/opt/Murmlet/Murmlet");
  ASSERT_FALSE(replaced.has_value());
  // Just the start is compared, because the system's own reason follows it.
  EXPECT_TRUE(replaced.error().message.starts_with("Cannot write the autostart entry: ")) << replaced.error().message;
  EXPECT_FALSE(std::filesystem::exists(home / ".config/autostart/studio.hollowmere.murmlet.next-tmp"));

  // The folder still holds x, and a folder with something in it cannot be removed as if it were
  // the entry.
  auto removed = remove_autostart_entry("studio.hollowmere.murmlet");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message.starts_with("Cannot remove the autostart entry: ")) << removed.error().message;

  // This covers the sandbox's HOME until the end of the test; declared later, it is undone first.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(install_autostart_entry("studio.hollowmere.murmlet", "/x").error().message,
            "The user home directory is unavailable.");
  EXPECT_EQ(remove_autostart_entry("studio.hollowmere.murmlet").error().message,
            "The user home directory is unavailable.");
}

}  // namespace
}  // namespace murmlet::platform
