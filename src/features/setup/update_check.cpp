/*
 * Decides when a check for a newer version is due, runs it on the blocking pool and turns the
 * feed's answer into the updater's phase. A focus event first claims the check under the record's
 * lock; the start then moves the phase to checking and publishes it, and the job fetches and
 * examines the offer without holding the lock. The job ends in an offer, idle or failed, and
 * publishes again. The phase keeps starts from overlapping, so a path out of checking has to
 * replace it. Lock guards end before the state is published, because building a snapshot locks the
 * record again.
 */
#include "features/setup/update_check.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "base/web_address.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"

namespace murmlet {

namespace {

// The time from `earlier` to `later`, or 0 when the clock went backwards.
template <class Point>
Duration elapsed_or_zero(Point earlier, Point later) {
  if (later < earlier) return Duration::zero();
  return std::chrono::duration_cast<Duration>(later - earlier);
}

// Checked by hand as well as parsed: the web address rules read "https:///x" as the host "x",
// and a download address must name its host itself.
bool is_https_address_with_host(const std::string& address) {
  constexpr std::string_view kScheme = "https://";
  if (address.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(address[i]))) != kScheme[i]) return false;
  }
  const char first = address[kScheme.size()];
  if (first == '/' || first == '\\' || first == '?' || first == '#') return false;
  std::optional<WebAddress> parsed = parse_web_address(address);
  return parsed && parsed->scheme == "https" && !parsed->host.empty() && parsed->username.empty() &&
         parsed->password.empty();
}

// The first `max_characters` Unicode scalar values of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t max_characters) {
  // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the cut
  // falls before the first byte of the one too many. With a limit of 2, "aéb" (bytes 61 C3 A9 62)
  // is cut at index 3 and gives "aé".
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && characters++ == max_characters) return text.substr(0, i);
  }
  return text;
}

// The diagnostics line comes first, so whoever sees the failed phase finds its line already there.
void record_failed_check(Runtime& runtime) {
  record_recognition_event("update-check-failed", "", platform::current_process_id(), 0, 0, 0);
  set_update_phase(runtime.updater, UpdateFailed{std::string(kUpdatesUnavailableMessage)});
}

}  // namespace

ReleaseFeedConfig update_feed_config(const shell::App& app) {
  if (std::shared_ptr<ReleaseFeedConfig> managed = shell::managed<ReleaseFeedConfig>(app)) return *managed;
  return configured_release_feed();
}

UpdateClockReading read_update_clocks(const Clock& clock) {
  return UpdateClockReading{.monotonic = now(clock), .wall = std::chrono::system_clock::now()};
}

std::uint64_t fresh_update_check_random() {
  auto uuid = platform::random_uuid_v4();
  // 0 is still a usable draw: next_update_check_delay then gives the shortest delay, 20,700 s.
  if (!uuid) return 0;
  // The UUID read as one 128-bit number, most significant byte first: its low half is bytes 8 to 15.
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | (*uuid)[i];
  return low;
}

// The remainder keeps the delay between 20,700 and 22,500 s: a random value of 1,800 gives 22,500
// s, and 1,801 wraps round to 20,700 s.
Duration next_update_check_delay(std::uint64_t random) {
  return kPeriodicUpdateCheckBase + std::chrono::seconds(random % kPeriodicUpdateCheckSpreadSeconds);
}

// The test and the claim happen under one lock, so of two triggers arriving together just one gets
// true. The claim stands even when start_update_check then declines to begin, so the quiet time
// for focus runs from it all the same.
bool update_check_due(UpdaterMutex& record, UpdateTrigger trigger, UpdateClockReading now, std::uint64_t random) {
  auto guard = lock_update_state(record);
  if (!guard) return false;
  UpdaterRecord& updater = **guard;
  bool due = false;
  if (!updater.last_check) {
    // Whole seconds count: 29.9 s after the start is floored to 29 and is not yet due.
    due = trigger == UpdateTrigger::schedule && now.monotonic >= updater.runtime_start &&
          std::chrono::floor<std::chrono::seconds>(now.monotonic - updater.runtime_start) >= kFirstUpdateCheckAfter;
  } else {
    // With 600 s on the monotonic clock and 4,000 s on the wall clock, 4,000 s count and focus is
    // due. An elapsed time of 3,599.9 s is floored to 3,599 and is not.
    const Duration elapsed = std::max(elapsed_or_zero(updater.last_check->monotonic, now.monotonic),
                                      elapsed_or_zero(updater.last_check->wall, now.wall));
    due = trigger == UpdateTrigger::focus
              ? std::chrono::floor<std::chrono::seconds>(elapsed) > kFocusUpdateCheckQuietSeconds
              : elapsed >= updater.next_check_delay;
  }
  if (due) {
    updater.last_check = now;
    updater.next_check_delay = next_update_check_delay(random);
  }
  return due;
}

Result<void> start_update_check(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  {
    auto guard = MURMLET_TRY(lock_update_state(runtime->updater));
    UpdaterRecord& updater = *guard;
    // Failed is as good a starting point as idle, so an earlier error does not block another try.
    const bool may_start =
        std::holds_alternative<UpdateIdle>(updater.phase) || std::holds_alternative<UpdateFailed>(updater.phase);
    if (updater.installing || !may_start) return ok();
    // The old offer and package go in the same locked step as the phase change, so no later
    // download or restart can pick up what an earlier check left behind.
    updater.pending_update.reset();
    updater.downloaded_package.reset();
    updater.phase = UpdateChecking{};
    // Noted here as well as in update_check_due, since a caller that starts a check directly has
    // not passed through that function.
    updater.last_check = read_update_clocks(updater.clock);
    updater.next_check_delay = next_update_check_delay(fresh_update_check_random());
  }
  publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
  if (auto spawned = shell::spawn_blocking(app, [app, runtime] { run_update_check(app, runtime); }); !spawned) {
    // A check that never runs must not leave the phase at checking, which refuses every later one.
    record_failed_check(*runtime);
    publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
    return spawned;
  }
  return ok();
}

Result<std::optional<ReleaseHandle>> fetch_update(const ReleaseFeedConfig& config, const std::string& target) {
  std::optional<ReleaseHandle> offer = MURMLET_TRY(check_release_feed(config, target));
  // No offer is a success with an empty value, which run_update_check shows as idle and not as a
  // failure.
  if (!offer) return std::nullopt;

  auto manifest = json::parse_document(offer->raw_manifest, json::DuplicateKeys::KeepLast);
  if (!manifest || !manifest->is_object()) return fail("The update manifest is not a JSON object.");
  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object() || !platforms->contains(target)) {
    return fail("The update manifest has no release for this computer.");
  }
  auto version = manifest->find("version");
  if (version == manifest->end() || !version->is_string()) return fail("The update manifest names no version.");
  if (!is_https_address_with_host(offer->download_url)) {
    return fail("The update's download address is not an https address with a host and no credentials.");
  }
  // Only the presence of a signature is tested here, so one made of white space alone is refused
  // before any download starts.
  if (trim_ascii_white_space(offer->signature).empty()) return fail("The update has no signature.");
  offer->download_timeout = kUpdateDownloadTimeout;
  return offer;
}

// Has no error of its own: a manifest that does not parse or lacks the target's entry merely
// leaves the size unset, as the version and notes come from the release itself.
UpdateAvailable describe_update(const ReleaseHandle& release) {
  UpdateAvailable available{.version = release.version};
  if (release.notes) available.notes = first_characters(*release.notes, kMaxUpdateNotesCharacters);
  auto manifest = json::parse_document(release.raw_manifest, json::DuplicateKeys::KeepLast);
  if (manifest && manifest->is_object()) {
    auto platforms = manifest->find("platforms");
    if (platforms != manifest->end() && platforms->is_object()) {
      auto entry = platforms->find(release.target);
      if (entry != platforms->end() && entry->is_object()) {
        auto size = entry->find("size");
        // A negative number reads as a signed integer and a fraction as a float: neither is a size.
        if (size != entry->end() && size->is_number_unsigned()) available.size = size->get<std::uint64_t>();
      }
    }
  }
  return available;
}

void run_update_check(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  const ReleaseFeedConfig config = update_feed_config(app);
  // The lambda brings an unknown machine type and a refused offer into the same Result, so both
  // take the one failure path below.
  Result<std::optional<ReleaseHandle>> fetched = [&]() -> Result<std::optional<ReleaseHandle>> {
    std::optional<std::string> target = update_target();
    if (!target) return fail("This computer's machine type is unknown.");
    return fetch_update(config, *target);
  }();

  if (!fetched) {
    record_failed_check(*runtime);
  } else if (!*fetched) {
    set_update_phase(runtime->updater, UpdateIdle{});
  } else {
    // Described before the handle is moved into the record. The version, the offer and the phase
    // then change under one lock, so download_update cannot find the available phase without its
    // offer.
    UpdateAvailable available = describe_update(**fetched);
    if (auto guard = lock_update_state(runtime->updater)) {
      UpdaterRecord& updater = **guard;
      updater.notice_version = available.version;
      updater.pending_update = std::move(**fetched);
      updater.phase = std::move(available);
    } else {
      record_failed_check(*runtime);
    }
  }
  publish_app_state(snapshot_sources(*runtime), shell::event_sink(app));
}

bool check_for_updates_if_focus_due(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  // Replaced by the record's own clock below. A copy is taken so that the lock is free again
  // before update_check_due takes it.
  Clock clock = system_clock();
  if (auto guard = lock_update_state(runtime->updater)) {
    clock = (*guard)->clock;
  } else {
    return false;
  }
  if (!update_check_due(runtime->updater, UpdateTrigger::focus, read_update_clocks(clock),
                        fresh_update_check_random())) {
    return false;
  }
  (void)start_update_check(app, runtime);
  return true;
}

// A focus event whose job cannot be queued is dropped. The record has not been touched by then, so
// the next focus event can still claim a check.
void check_for_updates_on_focus(const shell::App& app, const std::shared_ptr<Runtime>& runtime) {
  (void)shell::spawn_blocking(app, [app, runtime] { (void)check_for_updates_if_focus_due(app, runtime); });
}

}  // namespace murmlet
