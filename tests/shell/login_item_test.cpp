/*
 * Exercises the registration that starts the program at login: a property list under
 * Library/LaunchAgents and a desktop entry under .config/autostart, both below the home folder.
 * The tests go from pure text rendering, through path checks, applying, reading and the file-level
 * install, to the reconciliation done at start-up. LoginItemHome points the environment at
 * temporary folders, so it has to exist before any call that looks up the home. Many expected
 * files are produced by the renderer itself, which makes the byte-for-byte test the anchor for the
 * others.
 */
#include "shell/login_item.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The property list element follows the second newline directly, so this prefix must keep both
// line ends.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A fresh home and data folder for each test, and an installed executable inside the home.
struct LoginItemHome {
  // The folders are declared before the environment guards because members are initialised in
  // declaration order and the guards read the folders' paths. Destruction runs in reverse, so the
  // guards go first.
  TempDir home;
  TempDir data;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv data_env{"MURMLET_DATA_DIR", data.path().c_str()};
  // Without this variable the configuration folder falls back to .config in the home, which is
  // where autostart() looks. A value inherited from the session running the tests would send the
  // entry elsewhere.
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};

  // Returns the path as joined, without resolving it. The parent folders usually do not exist yet
  // in a fresh home, so this relies on write_file to create them.
  fs::path install(const std::string& relative) const {
    fs::path executable = home / relative;
    testing::write_file(executable, "#!/bin/sh\n");
    ::chmod(executable.c_str(), 0755);
    return executable;
  }
  // The extension is appended as text because labels contain dots. Replacing the extension of
  // studio.hollowmere.murmlet would cut off its last part and give studio.hollowmere.plist.
  fs::path plist(std::string_view label = kLoginItemLabel) const {
    return home / "Library/LaunchAgents" / (std::string(label) + ".plist");
  }
  fs::path autostart(std::string_view label = kLoginItemLabel) const {
    return home / ".config/autostart" / (std::string(label) + ".desktop");
  }
};

// The document is spelled out here because tests that compare a file with the renderer's output
// would follow a change of format without failing.
TEST(LoginItem, RendersThePropertyListByteForByte) {
  const std::string program = "/Applications/Murmlet.app/Contents/MacOS/Murmlet";
  EXPECT_EQ(render_login_item_plist(program, BundleAssociation::Included, kLoginItemLabel),
            kHead +
                "<plist version=\"1.0\"><dict><key>Label</key><string>studio.hollowmere.murmlet</string>"
                "<key>AssociatedBundleIdentifiers</key><string>studio.hollowmere.lanternwick.next</string>"
                "<key>ProgramArguments</key><array><string>/Applications/Murmlet.app/Contents/MacOS/Murmlet</string>"
                "<string>--startup</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
  // Neither the label nor anything but the program path is escaped.
  EXPECT_EQ(render_login_item_plist("/Users/a/R&D's apps/<M>\"", BundleAssociation::Omitted, "a&b"),
            kHead +
                "<plist version=\"1.0\"><dict><key>Label</key><string>a&b</string>"
                "<key>ProgramArguments</key><array><string>/Users/a/R&amp;D&apos;s apps/&lt;M&gt;&quot;</string>"
                "<string>--startup</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
  // Input is treated as plain text, so an ampersand that already starts an entity is escaped
  // again. Escaping the same text twice therefore changes it, and callers must do it once.
  EXPECT_EQ(escape_xml_text("&lt;&amp;"), "&amp;lt;&amp;amp;");
}

// Each refused path goes through the resolver and then through the full enable call, which must
// report the same message and leave the home untouched.
TEST(LoginItem, RefusesExecutablePathsThatCannotGoIntoTheFile) {
  LoginItemHome sandbox;
  const std::string not_installed = "Launch at login requires an existing, absolute installed executable path.";
  const std::string unsupported = "The installed executable path contains unsupported characters.";
  const std::string build_output = "Launch at login must use an installed executable, not a build output.";
  // A relative path is refused even when it names a file from the current folder.
  const fs::path previous_folder = fs::current_path();
  fs::current_path(sandbox.home.path());
  // A destructor restores the working folder even when an ASSERT leaves the test early. It is
  // declared after the sandbox, so it runs before the temporary home is destroyed.
  struct RestoreFolder {
    fs::path folder;
    ~RestoreFolder() { fs::current_path(folder); }
  } restore{previous_folder};
  // The install calls run while this table is built, so those entries name real files and are
  // refused for their spelling or location. The bytes c2 85 and c2 9f encode U+0085 and U+009F,
  // control characters outside ASCII, and ff can never occur in UTF-8. The deps entry shows that
  // the build folder need not be the direct parent.
  const std::pair<fs::path, std::string> refused[] = {
      {"", not_installed},
      {"apps/Murmlet", not_installed},
      {sandbox.home / "apps", not_installed},
      {sandbox.home / "missing/Murmlet", not_installed},
      {sandbox.install("quote\"/Murmlet"), unsupported},
      {sandbox.install("tab\t/Murmlet"), unsupported},
      {sandbox.install("del\x7f/Murmlet"), unsupported},
      {sandbox.install("c1\xc2\x85/Murmlet"), unsupported},
      {sandbox.install("c1\xc2\x9f/Murmlet"), unsupported},
      {sandbox.install("bad\xff/Murmlet"), "The installed executable path is not valid Unicode."},
      {sandbox.install("project/target/release/Murmlet"), build_output},
      {sandbox.install("project/target/debug/deps/Murmlet"), build_output},
  };
  // Makes the relative entry name a file that exists from the current folder, and the "apps" entry
  // a folder that exists. Without it both would be refused merely for being missing.
  sandbox.install("apps/Murmlet");
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path.string());
    auto resolved = resolve_installed_executable(path);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message, message);
    // Nothing is written for a refused path.
    EXPECT_EQ(apply_launch_at_login(LaunchAtLogin::Enabled, path).error().message, message);
  }
  // Enabling would have to create this folder first, so its absence shows that the path is checked
  // before the disk is touched.
  EXPECT_FALSE(fs::exists(sandbox.home / "Library"));

  // Near misses of the rules above: "releases" is not "release", the build folder names are
  // case-sensitive, and c2 a0 is U+00A0, the first character after the control range that ends at
  // U+009F. The expected strings are built from the sandbox home, so they match only while that
  // path is itself canonical.
  const std::pair<fs::path, fs::path> accepted[] = {
      {sandbox.install("project/target/releases/Murmlet"), sandbox.home / "project/target/releases/Murmlet"},
      {sandbox.install("Target/Release/Murmlet"), sandbox.home / "Target/Release/Murmlet"},
      {sandbox.install("\xc3\xa9t\xc3\xa9 \xc2\xa0/Murmlet"), sandbox.home / "\xc3\xa9t\xc3\xa9 \xc2\xa0/Murmlet"},
      // The build-tree check looks at the canonical path.
      {sandbox.home / "project/target/release/../../../apps/./Murmlet", sandbox.home / "apps/Murmlet"},
  };
  // Resolving a link yields its target, so a registration made through a link names the real
  // executable.
  fs::create_symlink(sandbox.home / "apps/Murmlet", sandbox.home / "link");
  for (const auto& [path, canonical] : accepted) {
    EXPECT_EQ(resolve_installed_executable(path).value(), canonical.string()) << path;
  }
  EXPECT_EQ(resolve_installed_executable(sandbox.home / "link").value(), (sandbox.home / "apps/Murmlet").string());
}

TEST(LoginItem, EnableWritesTheItemAndItsAutostartEntryDisableRemovesBoth) {
  LoginItemHome sandbox;
  // The second path holds an ampersand and an apostrophe, so the stored text differs from the raw
  // path. Reading it back as registered shows that the comparison takes the escaping into account.
  for (const std::string relative : {"Applications/Murmlet.app/Contents/MacOS/Murmlet", "R&D's apps/Murmlet"}) {
    SCOPED_TRACE(relative);
    const fs::path executable = sandbox.install(relative);
    const std::string path = executable.string();

    // The value is the resulting state, not a success flag: true after enabling and false after
    // disabling. A failure is an error and equals neither.
    ASSERT_EQ(apply_launch_at_login(LaunchAtLogin::Enabled, executable), true);
    EXPECT_EQ(testing::read_file(sandbox.plist()),
              render_login_item_plist(path, BundleAssociation::Included, kLoginItemLabel));
    EXPECT_EQ(testing::read_file(sandbox.autostart()), platform::render_autostart_entry(path));
    EXPECT_EQ(read_login_item(path), true);
    // The temporary name replaces only the last extension, so studio.hollowmere.murmlet.plist is
    // written as studio.hollowmere.murmlet.next-tmp. The final rename must have used it up.
    EXPECT_FALSE(fs::exists(sandbox.home / "Library/LaunchAgents/studio.hollowmere.murmlet.next-tmp"));
    // Registered for this executable only.
    EXPECT_EQ(read_login_item(path + "2"), false);

    ASSERT_EQ(apply_launch_at_login(LaunchAtLogin::Disabled, executable), false);
    EXPECT_FALSE(fs::exists(sandbox.plist()));
    EXPECT_FALSE(fs::exists(sandbox.autostart()));
    // Disabling when nothing is registered succeeds as well.
    EXPECT_EQ(apply_launch_at_login(LaunchAtLogin::Disabled, executable), false);
  }
}

// Whatever the file-creation mask, no one else can change what starts at login.
TEST(LoginItem, EnableUnderAnOpenMaskLeavesNothingOthersCanWrite) {
  LoginItemHome sandbox;
  const fs::path executable = sandbox.install("Applications/Murmlet");
  // A mask of 0 removes no permission bits, so the modes below come from what the code asks for.
  // Under the common mask 022 a file requested as 0666 would also end up as 0644 and hide a
  // mistake.
  testing::ScopedUmask open_mask(0);
  ASSERT_EQ(apply_launch_at_login(LaunchAtLogin::Enabled, executable), true);
  // lstat reports on the entry itself rather than on a link's target. The mask 07777 drops the
  // file type and keeps the permission, setuid, setgid and sticky bits, so 0100644 becomes 0644.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // The folders matter as much as the files: whoever can write to a folder can replace the entries
  // in it, whatever their own modes are.
  EXPECT_EQ(mode_of(sandbox.home / "Library"), 0700u);
  EXPECT_EQ(mode_of(sandbox.home / "Library/LaunchAgents"), 0700u);
  EXPECT_EQ(mode_of(sandbox.plist()), 0644u);
  EXPECT_EQ(mode_of(sandbox.home / ".config/autostart"), 0700u);
  EXPECT_EQ(mode_of(sandbox.autostart()), 0644u);
}

// An explicit request wins over whatever is stored under the current label. This differs from
// start-up, where reconcile_login_item leaves an unknown file alone.
TEST(LoginItem, ExplicitChangesOverwriteOrDeleteAForeignFile) {
  LoginItemHome sandbox;
  const fs::path executable = sandbox.install("apps/Murmlet");
  testing::write_file(sandbox.plist(), "someone else's agent");
  // Unknown content reads as "not registered" rather than as an error.
  EXPECT_EQ(read_login_item(executable.string()), false);
  ASSERT_EQ(apply_launch_at_login(LaunchAtLogin::Enabled, executable), true);

  // Enabling has just replaced the foreign text, so it is put back to give the disable call a
  // foreign file to delete.
  testing::write_file(sandbox.plist(), "someone else's agent");
  ASSERT_EQ(apply_launch_at_login(LaunchAtLogin::Disabled, executable), false);
  EXPECT_FALSE(fs::exists(sandbox.plist()));
}

// Under the legacy label the content decides, unlike under the current one. A file for another
// program stays, and the call still counts as a success.
TEST(LoginItem, DisableRemovesOnlyARecognisedLegacyFile) {
  LoginItemHome sandbox;
  const std::string path = sandbox.install("apps/Murmlet").string();
  const std::string ours = render_login_item_plist(path, BundleAssociation::Included, kLegacyLoginItemLabel);
  const std::string other =
      render_login_item_plist("/opt/Other/Murmlet", BundleAssociation::Included, kLegacyLoginItemLabel);
  for (const auto& [content, removed] : {std::pair{ours, true}, std::pair{other, false}}) {
    testing::write_file(sandbox.plist(kLegacyLoginItemLabel), content);
    ASSERT_TRUE(set_login_item(LaunchAtLogin::Disabled, path).has_value());
    EXPECT_EQ(fs::exists(sandbox.plist(kLegacyLoginItemLabel)), !removed);
  }
}

TEST(LoginItem, InstallFlushesThroughATemporaryFileAndRemovesItOnFailure) {
  LoginItemHome sandbox;
  const fs::path folder = sandbox.home / "Library/LaunchAgents";
  const fs::path file = folder / "studio.hollowmere.murmlet.plist";
  const fs::path temporary = folder / "studio.hollowmere.murmlet.next-tmp";

  // A bare file name has no parent folder, so there is nowhere to create the temporary file.
  EXPECT_EQ(install_login_item_plist("studio.hollowmere.murmlet.plist", "x").error().message,
            "Invalid login registration directory.");

  ASSERT_TRUE(install_login_item_plist(file, "first").has_value());
  // A stale temporary file must neither block the next install nor leave its text in the result.
  testing::write_file(temporary, "left over by a crash");
  ASSERT_TRUE(install_login_item_plist(file, "second").has_value());
  EXPECT_EQ(testing::read_file(file), "second");
  EXPECT_FALSE(fs::exists(temporary));

  // A folder in the file's place: the rename fails and the temporary file goes again.
  fs::remove(file);
  // The regular file has to be removed first, or no folder could be created under its name. The
  // write to the temporary file still succeeds, so the failure comes from the rename, after there
  // is something to clean up.
  fs::create_directories(file / "inside");
  auto blocked = install_login_item_plist(file, "third");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("Cannot install login registration: ")) << blocked.error().message;
  EXPECT_FALSE(fs::exists(temporary));
  // Clears the obstacle so that the next case can fail only at its own step.
  fs::remove_all(file);

  // A folder in the temporary file's place: the write fails.
  fs::create_directories(temporary);
  EXPECT_EQ(install_login_item_plist(file, "fourth").error().message,
            "Cannot write login registration: Is a directory");
  fs::remove(temporary);

  // "blocked" is a regular file, so no folder can be created beneath it and the failure comes
  // before any write.
  testing::write_file(sandbox.home / "blocked", "");
  EXPECT_TRUE(install_login_item_plist(sandbox.home / "blocked/LaunchAgents/x.plist", "x")
                  .error()
                  .message.starts_with("Cannot create login registration directory: "));
}

TEST(LoginItem, ReadFailuresOtherThanAMissingFileAreErrors) {
  LoginItemHome sandbox;
  const std::string path = sandbox.install("apps/Murmlet").string();
  // A folder in the file's place exists but cannot be read as a file, which separates a read
  // failure from a missing file.
  fs::create_directories(sandbox.plist());
  EXPECT_EQ(read_login_item(path).error().message, "Cannot read login registration: Is a directory");
  // Reconciling has three outcomes: true for registered, false for not registered, and no value
  // when the state could not be settled. It carries no error message.
  EXPECT_EQ(reconcile_login_item(path), std::nullopt);
  auto removed = set_login_item(LaunchAtLogin::Disabled, path);
  ASSERT_FALSE(removed.has_value());
  // The folder is empty, and std::filesystem::remove would delete an empty folder. The expected
  // failure therefore requires a removal that accepts files only.
  EXPECT_TRUE(removed.error().message.starts_with("Cannot remove login registration: ")) << removed.error().message;
}

TEST(LoginItem, WithoutAHomeEveryOperationFails) {
  LoginItemHome sandbox;
  const fs::path executable = sandbox.install("apps/Murmlet");
  const std::string path = executable.string();
  // The cast gives the list a single element type. A bare nullptr beside string literals would
  // leave the type of the braced list undeducible.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(home ? home : "(unset)");
    ScopedEnv no_home("HOME", home);
    const std::string unavailable = "The user home directory is unavailable.";
    EXPECT_EQ(login_item_path(kLoginItemLabel).error().message, unavailable);
    EXPECT_EQ(set_login_item(LaunchAtLogin::Enabled, path).error().message, unavailable);
    EXPECT_EQ(set_login_item(LaunchAtLogin::Disabled, path).error().message, unavailable);
    EXPECT_EQ(read_login_item(path).error().message, unavailable);
    // The executable is valid and was installed before HOME changed, so the error can only come
    // from the missing home.
    EXPECT_EQ(apply_launch_at_login(LaunchAtLogin::Enabled, executable).error().message, unavailable);
    EXPECT_EQ(apply_launch_at_login(LaunchAtLogin::Disabled, executable).error().message, unavailable);
    EXPECT_EQ(reconcile_login_item(executable), std::nullopt);
  }
  // Joining an empty home with the relative location would give Library/LaunchAgents in the
  // working folder. The check assumes that folder has no Library of its own.
  EXPECT_FALSE(fs::exists("Library"));
}

// Files that earlier builds wrote for an executable at <folder>/Murmlet.
std::vector<std::string> earlier_renderings(const std::string& folder, std::string_view label) {
  // The text must contain the startup argument: if find returned npos, erase would throw
  // std::out_of_range.
  auto without_startup = [](std::string text) {
    const std::string startup = "<string>--startup</string>";
    text.erase(text.find(startup), startup.size());
    return text;
  };
  std::vector<std::string> renderings;
  // Two names in three forms each, plus the one below, give seven files. The forms are: no startup
  // argument and no bundle association, the argument alone, and both.
  for (const std::string name : {"lanternwick-next", "murmlet"}) {
    const std::string earlier = folder + "/" + name;
    renderings.push_back(without_startup(render_login_item_plist(earlier, BundleAssociation::Omitted, label)));
    renderings.push_back(render_login_item_plist(earlier, BundleAssociation::Omitted, label));
    renderings.push_back(render_login_item_plist(earlier, BundleAssociation::Included, label));
  }
  // The current name appears only without the association. With it, the text under the current
  // label would equal today's file, which is not an earlier one. Tests for the legacy label add
  // that form themselves.
  renderings.push_back(render_login_item_plist(folder + "/Murmlet", BundleAssociation::Omitted, label));
  return renderings;
}

TEST(LoginItem, RecognisesFilesOfEarlierBuildsForTheSameExecutable) {
  const std::string folder = "/Applications/Murmlet.app/Contents/MacOS";
  const std::string path = folder + "/Murmlet";
  // A match needs the label and the folder to agree as well, so each file is also tried with the
  // other label and with an executable of the same name elsewhere.
  for (const std::string& content : earlier_renderings(folder, kLoginItemLabel)) {
    EXPECT_TRUE(matches_earlier_login_item(content, path, kLoginItemLabel)) << content;
    EXPECT_FALSE(matches_earlier_login_item(content, path, kLegacyLoginItemLabel)) << content;
    EXPECT_FALSE(
        matches_earlier_login_item(content, "/Applications/Other.app/Contents/MacOS/Murmlet", kLoginItemLabel));
  }
  for (const std::string& content : earlier_renderings(folder, kLegacyLoginItemLabel)) {
    EXPECT_TRUE(matches_legacy_bundle_id(content, path)) << content;
  }
  // Under the legacy label even today's form counts as ours, because the label alone makes the
  // file outdated.
  EXPECT_TRUE(matches_legacy_bundle_id(
      render_login_item_plist(path, BundleAssociation::Included, kLegacyLoginItemLabel), path));

  // Only executables named Murmlet or murmlet have earlier names; a file naming the executable
  // under its own name is no earlier build's unless the candidate differs from it.
  const std::string renamed = folder + "/Dictation";
  EXPECT_FALSE(matches_earlier_login_item(render_login_item_plist(renamed, BundleAssociation::Omitted, kLoginItemLabel),
                                          renamed, kLoginItemLabel));
  const std::string lower = folder + "/murmlet";
  EXPECT_TRUE(matches_earlier_login_item(
      render_login_item_plist(folder + "/lanternwick-next", BundleAssociation::Omitted, kLoginItemLabel), lower,
      kLoginItemLabel));
  // This is exactly what would be written today for this executable, so it is current rather than
  // earlier.
  EXPECT_FALSE(matches_earlier_login_item(render_login_item_plist(lower, BundleAssociation::Included, kLoginItemLabel),
                                          lower, kLoginItemLabel));
  EXPECT_FALSE(matches_earlier_login_item("", path, kLoginItemLabel));
}

TEST(LoginItem, StartUpMovesALegacyRegistrationToTheCurrentLabel) {
  LoginItemHome sandbox;
  const fs::path executable = sandbox.install("apps/Murmlet");
  const std::string path = executable.string();
  const std::string folder = executable.parent_path().string();
  const std::string expected = render_login_item_plist(path, BundleAssociation::Included, kLoginItemLabel);

  std::vector<std::string> legacy_files = earlier_renderings(folder, kLegacyLoginItemLabel);
  // Adds the eighth form, today's layout under the old label.
  legacy_files.push_back(render_login_item_plist(path, BundleAssociation::Included, kLegacyLoginItemLabel));
  for (const std::string& legacy : legacy_files) {
    SCOPED_TRACE(legacy);
    testing::write_file(sandbox.plist(kLegacyLoginItemLabel), legacy);
    EXPECT_EQ(reconcile_login_item(executable), true);
    EXPECT_EQ(testing::read_file(sandbox.plist()), expected);
    EXPECT_EQ(testing::read_file(sandbox.autostart()), platform::render_autostart_entry(path));
    EXPECT_FALSE(fs::exists(sandbox.plist(kLegacyLoginItemLabel)));
    // Clears the new registration, so that in the next pass a result of true can only come from
    // the legacy file.
    ASSERT_TRUE(set_login_item(LaunchAtLogin::Disabled, path).has_value());
  }

  // A legacy file for another program stays, and nothing is registered.
  const std::string foreign =
      render_login_item_plist("/opt/Other/Murmlet", BundleAssociation::Included, kLegacyLoginItemLabel);
  testing::write_file(sandbox.plist(kLegacyLoginItemLabel), foreign);
  EXPECT_EQ(reconcile_login_item(executable), false);
  EXPECT_EQ(testing::read_file(sandbox.plist(kLegacyLoginItemLabel)), foreign);
  EXPECT_FALSE(fs::exists(sandbox.plist()));
}

TEST(LoginItem, StartUpRefreshesAnEarlierBuildsFileAndLeavesOthersAlone) {
  LoginItemHome sandbox;
  const fs::path executable = sandbox.install("apps/Murmlet");
  const std::string path = executable.string();
  const std::string expected = render_login_item_plist(path, BundleAssociation::Included, kLoginItemLabel);

  // With no file at all, start-up registers nothing: it repairs an existing choice but does not
  // make one.
  EXPECT_EQ(reconcile_login_item(executable), false);
  EXPECT_FALSE(fs::exists(sandbox.plist()));

  for (const std::string& earlier : earlier_renderings(executable.parent_path().string(), kLoginItemLabel)) {
    SCOPED_TRACE(earlier);
    testing::write_file(sandbox.plist(), earlier);
    EXPECT_EQ(reconcile_login_item(executable), true);
    EXPECT_EQ(testing::read_file(sandbox.plist()), expected);
    EXPECT_TRUE(fs::exists(sandbox.autostart()));
  }
  // The last pass left an up-to-date file, and that also reports true.
  EXPECT_EQ(reconcile_login_item(executable), true);

  // A file of someone else's under the current label is neither removed nor rewritten.
  testing::write_file(sandbox.plist(), "someone else's agent");
  EXPECT_EQ(reconcile_login_item(executable), false);
  EXPECT_EQ(testing::read_file(sandbox.plist()), "someone else's agent");

  // A refused executable or an unreadable legacy file gives no result.
  EXPECT_EQ(reconcile_login_item("apps/Murmlet"), std::nullopt);
  fs::create_directories(sandbox.plist(kLegacyLoginItemLabel));
  EXPECT_EQ(reconcile_login_item(executable), std::nullopt);
}

}  // namespace
}  // namespace murmlet
