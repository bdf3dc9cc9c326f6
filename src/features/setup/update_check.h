#pragma once
// When the application asks its release feed for a newer version, and what it accepts as an
// offer. Three triggers start a check: the update watcher's schedule, the main window gaining
// focus, and the check_for_updates command; the outcome lands in the updater's record and
// reaches the front end with the next app-state event.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "setup/release_feed.h"
#include "setup/updater.h"
#include "shell/app.h"

namespace murmlet {

struct Runtime;

inline constexpr std::chrono::seconds kFirstUpdateCheckAfter{30};
inline constexpr std::chrono::seconds kPeriodicUpdateCheckBase{20'700};
// The random part of the periodic delay is a whole number of seconds from 0 to 1,800.
inline constexpr std::uint64_t kPeriodicUpdateCheckSpreadSeconds = 1'801;
// Focus starts a check only when more than this many whole seconds passed since the last one.
inline constexpr std::chrono::seconds kFocusUpdateCheckQuietSeconds{3'599};
inline constexpr std::chrono::seconds kUpdateDownloadTimeout{900};
inline constexpr std::size_t kMaxUpdateNotesCharacters = 32'768;

enum class UpdateTrigger { schedule, focus };

// The feed that checks and downloads use: the one the shell manages as a ReleaseFeedConfig (a
// test's), else the build's.
ReleaseFeedConfig update_feed_config(const shell::App& app);

// Now on the updater's monotonic clock and on the wall clock.
UpdateClockReading read_update_clocks(const Clock& clock);

// The low 64 bits of a fresh random version-4 UUID; 0 when the entropy source fails.
std::uint64_t fresh_update_check_random();

// The periodic delay after a check: 20,700 s plus `random` mod 1,801 whole seconds.
Duration next_update_check_delay(std::uint64_t random);

// Whether a check is due now. Focus never causes the first check; the schedule's first one
// comes 30 whole seconds after the runtime was built. After a check the time since it is the
// larger of the monotonic and the wall-clock time (each 0 where its clock went backwards), so
// time asleep counts: focus wants more than 3,599 whole seconds of it, the schedule the record's
// next delay. When due, the record notes `now` as its last check and draws the next delay from
// `random`. A broken lock is never due.
bool update_check_due(UpdaterMutex& record, UpdateTrigger trigger, UpdateClockReading now, std::uint64_t random);

// Starts a check unless one is running, an update is offered, downloading, ready or installing
// (then nothing changes and the answer is success): empties the offer and the package, sets
// `checking`, notes the start as the last check with a fresh periodic delay, publishes, and runs
// the check on the blocking pool. Fails only with the updater lock's message (or when the
// blocking pool has stopped).
Result<void> start_update_check(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// Asks the feed (`config`, for `target`) and accepts an offer only with a manifest that reads as
// a release, an https download address with a host and no user name or password, and a signature
// that is not blank; the offer's download timeout becomes 900 s.
Result<std::optional<ReleaseHandle>> fetch_update(const ReleaseFeedConfig& config, const std::string& target);

// The offer as the front end shows it: the version, the notes cut to 32,768 characters (Unicode
// scalar values), and the package size in bytes when the manifest gives the target a
// non-negative whole number as `size`.
UpdateAvailable describe_update(const ReleaseHandle& release);

// One check, run by start_update_check: the offer becomes `available` (and the notice's
// version), no offer `idle`, and every failure the error phase with a diagnostics line
// `update-check-failed`. Publishes the state at the end. The record is never locked across the
// request. The feed is the one the shell manages as a ReleaseFeedConfig, else the build's.
void run_update_check(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// When a check is due by the focus rule now, starts one; answers whether it was due.
bool check_for_updates_if_focus_due(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

// The main window gained focus: check_for_updates_if_focus_due on the blocking pool, so the
// shell's event handler never waits for the updater's lock.
void check_for_updates_on_focus(const shell::App& app, const std::shared_ptr<Runtime>& runtime);

}  // namespace murmlet
