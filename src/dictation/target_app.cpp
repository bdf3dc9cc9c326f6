/*
 * Sorts the application a dictation is aimed at into email, tasks, chat, notes or unknown. A
 * separate thread looks up the identifier of a process id, matches it against a fixed table and
 * stores the outcome in cells shared with the dictation, so the session need not wait for the
 * lookup. A lookup that finds nothing still stores a kind, Unknown.
 */
#include "dictation/target_app.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "platform/workspace.h"

namespace murmlet {

namespace {

// One table row. The identifier must be written in lower case, because the lookup lowercases its
// input and then compares exactly. The view does not own its text, so rows should point to string
// literals, which live as long as the program.
struct TargetEntry {
  std::string_view identifier;
  TargetAppKind kind;
};

// macOS bundle identifiers and the executable names other platforms report, lower case.
constexpr auto kTargetTable = std::to_array<TargetEntry>({
    {"olk.exe", TargetAppKind::Email},
    {"spark.exe", TargetAppKind::Email},
    {"outlook.exe", TargetAppKind::Email},
    {"thunderbird", TargetAppKind::Email},
    {"hxoutlook.exe", TargetAppKind::Email},
    {"com.apple.mail", TargetAppKind::Email},
    {"thunderbird.exe", TargetAppKind::Email},
    {"it.bloop.airmail", TargetAppKind::Email},
    {"it.bloop.airmail2", TargetAppKind::Email},
    {"com.bloop.airmail", TargetAppKind::Email},
    {"com.bloop.airmail2", TargetAppKind::Email},
    {"com.microsoft.outlook", TargetAppKind::Email},
    {"org.mozilla.thunderbird", TargetAppKind::Email},
    {"com.readdle.sparkdesktop", TargetAppKind::Email},
    {"com.readdle.smartemail-mac", TargetAppKind::Email},
    {"todoist", TargetAppKind::Tasks},
    {"todo.exe", TargetAppKind::Tasks},
    {"ticktick", TargetAppKind::Tasks},
    {"todoist.exe", TargetAppKind::Tasks},
    {"ticktick.exe", TargetAppKind::Tasks},
    {"com.apple.reminders", TargetAppKind::Tasks},
    {"com.microsoft.to-do", TargetAppKind::Tasks},
    {"com.ticktick.task.mac", TargetAppKind::Tasks},
    {"com.todoist.mac.todoist", TargetAppKind::Tasks},
    {"com.omnigroup.omnifocus", TargetAppKind::Tasks},
    {"com.omnigroup.omnifocus2", TargetAppKind::Tasks},
    {"com.omnigroup.omnifocus3", TargetAppKind::Tasks},
    {"com.omnigroup.omnifocus4", TargetAppKind::Tasks},
    {"com.culturedcode.thingsmac", TargetAppKind::Tasks},
    {"slack", TargetAppKind::Chat},
    {"teams", TargetAppKind::Chat},
    {"signal", TargetAppKind::Chat},
    {"discord", TargetAppKind::Chat},
    {"slack.exe", TargetAppKind::Chat},
    {"teams.exe", TargetAppKind::Chat},
    {"signal.exe", TargetAppKind::Chat},
    {"discord.exe", TargetAppKind::Chat},
    {"ms-teams.exe", TargetAppKind::Chat},
    {"whatsapp.exe", TargetAppKind::Chat},
    {"telegram.exe", TargetAppKind::Chat},
    {"com.apple.ichat", TargetAppKind::Chat},
    {"com.hnc.discord", TargetAppKind::Chat},
    {"telegramdesktop", TargetAppKind::Chat},
    {"telegram-desktop", TargetAppKind::Chat},
    {"com.microsoft.teams", TargetAppKind::Chat},
    {"com.microsoft.teams2", TargetAppKind::Chat},
    {"org.telegram.desktop", TargetAppKind::Chat},
    {"net.whatsapp.whatsapp", TargetAppKind::Chat},
    {"ru.keepcoder.telegram", TargetAppKind::Chat},
    {"com.tinyspeck.slackmacgap", TargetAppKind::Chat},
    {"org.whispersystems.signal-desktop", TargetAppKind::Chat},
    {"notion", TargetAppKind::Notes},
    {"obsidian", TargetAppKind::Notes},
    {"notion.id", TargetAppKind::Notes},
    {"craft.exe", TargetAppKind::Notes},
    {"notion.exe", TargetAppKind::Notes},
    {"md.obsidian", TargetAppKind::Notes},
    {"winword.exe", TargetAppKind::Notes},
    {"onenote.exe", TargetAppKind::Notes},
    {"obsidian.exe", TargetAppKind::Notes},
    {"evernote.exe", TargetAppKind::Notes},
    {"onenoteim.exe", TargetAppKind::Notes},
    {"com.apple.notes", TargetAppKind::Notes},
    {"com.microsoft.word", TargetAppKind::Notes},
    {"net.shinyfrog.bear", TargetAppKind::Notes},
    {"com.lukilabs.lukiapp", TargetAppKind::Notes},
    {"com.apple.iwork.pages", TargetAppKind::Notes},
    {"com.microsoft.onenote", TargetAppKind::Notes},
    {"com.evernote.evernote", TargetAppKind::Notes},
});

// The identifier of `pid` when it has a usable one.
std::optional<std::string> target_identifier(pid_t pid) {
  // Process ids below 1 name no single application, so they are turned away before the platform is
  // asked.
  if (pid < 1) return std::nullopt;
  std::optional<platform::RunningApplication> application = platform::running_application_for_pid(pid);
  if (!application || !application->identifier) return std::nullopt;
  const std::string& identifier = *application->identifier;
  // An empty or malformed identifier is treated like a missing one, so identity never receives it.
  if (identifier.empty() || !is_valid_utf8(identifier)) return std::nullopt;
  return identifier;
}

}  // namespace

TargetAppKind target_app_kind(std::string_view identifier) {
  // The view passed to the search points into this string, which must therefore outlive it.
  std::string lower = ascii_lowercase(identifier);
  // Compares whole identifiers: "Slack.exe" becomes "slack.exe" and gives Chat, while
  // "slack.exe.old" matches no row and gives Unknown. Row order does not affect the result as long
  // as no identifier is listed twice.
  auto found = std::ranges::find(kTargetTable, std::string_view(lower), &TargetEntry::identifier);
  return found == kTargetTable.end() ? TargetAppKind::Unknown : found->kind;
}

// Fills identity only when a usable identifier exists, but kind in every case. An app that is
// missing from the table therefore has an identity together with the kind Unknown.
void identify_target_app(TargetAppCells& cells, pid_t pid) {
  TargetAppKind kind = TargetAppKind::Unknown;
  if (std::optional<std::string> identifier = target_identifier(pid)) {
    cells.identity.get_or_init([&] { return *identifier; });
    kind = target_app_kind(*identifier);
  }
  // Stored last and without a condition, so a filled kind means that the lookup has ended, even if
  // it found nothing.
  cells.kind.get_or_init([kind] { return kind; });
}

// The thread owns a share of the cells and its own copy of the pid, so it can finish after the
// caller has let go of both. On success the caller receives the std::thread and must join or
// detach it before it is destroyed, or the program terminates.
Result<std::thread> spawn_target_app_identity(std::shared_ptr<TargetAppCells> cells, pid_t pid) {
  return spawn_named_thread(std::string(kTargetAppIdentityThreadName),
                            [cells = std::move(cells), pid] { identify_target_app(*cells, pid); });
}

}  // namespace murmlet
