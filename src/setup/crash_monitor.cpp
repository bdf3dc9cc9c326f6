/*
 * Turns what the previous run left in the crash folder into at most one pending crash, then marks
 * this run as started. start_crash_monitor does this and returns the CrashReports state that
 * read_pending_crash and dismiss_crash share through the lock on its pending slot. Crash files
 * that cannot be read or decoded count as absent, while a failure to create the folder, save a
 * file or remove one goes back to the caller.
 */
#include "setup/crash_monitor.h"

#include "json/json.h"
#include "json/json_decode.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/process.h"
#include "setup/panic_evidence.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCrashFileMaxBytes = 65'536;

// Asks about the entry itself, not a link's target, and never about its content, so a damaged file
// still counts as present.
bool file_exists(const fs::path& path) { return platform::file_status(path, platform::FollowLinks::No).has_value(); }

// A file of the crash folder as one JSON object; anything wrong with it counts as absent.
std::optional<json::Value> read_crash_file(const fs::path& path) {
  // Like every data file, only a regular file is read, never through a link out of the folder.
  auto bytes = platform::read_regular_file_up_to(path, kCrashFileMaxBytes, platform::FollowLinks::No);
  if (!bytes) return std::nullopt;
  // A key given twice makes the whole file count as absent, so that neither value is picked
  // silently.
  auto value = json::parse_document(*bytes, json::DuplicateKeys::Refuse);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

json::Decoded<std::string> decode_pending_reason(const json::Value& value) {
  auto reason = json::decode_string(value);
  if (reason && *reason != "panic" && *reason != "unexpectedExit") {
    return std::unexpected(json::DecodeError{json::Pointer(), "expected \"panic\" or \"unexpectedExit\""});
  }
  return reason;
}

// pending.json: its four keys required, unknown ones ignored; `app` and `crash` as strictly as
// in a report.
std::optional<PendingCrash> decode_pending_crash(const json::Value& value) {
  PendingCrash crash;
  json::ObjectReader reader(value);
  reader.required("id", crash.id);
  reader.required("reason", crash.reason, decode_pending_reason);
  reader.required("app", crash.app, decode_report_app);
  reader.required("crash", crash.crash, decode_crash_detail);
  // finish returns an error when there is one, so a true result means that a key was missing or
  // malformed, and the half-filled record is dropped.
  if (reader.finish(json::UnknownMembers::Skip)) return std::nullopt;
  return crash;
}

// What the monitor takes of last-panic.json. Every key is required; `message` is accepted in
// place of `category`, as older evidence named it.
struct PanicEvidence {
  std::string category;
  std::string location;
  std::string thread;
  std::string version;
  std::string platform;
  std::string at;
  std::string backtrace;
};

std::optional<PanicEvidence> decode_panic_evidence(const json::Value& value) {
  PanicEvidence evidence;
  json::ObjectReader reader(value);
  // `category` wins when both keys are present, and `message` is then skipped as unknown. With
  // neither, the missing `message` fails the record.
  reader.required(value.contains("category") ? "category" : "message", evidence.category);
  reader.required("location", evidence.location);
  reader.required("thread", evidence.thread);
  reader.required("version", evidence.version);
  reader.required("platform", evidence.platform);
  reader.required("at", evidence.at);
  reader.required("backtrace", evidence.backtrace);
  if (reader.finish(json::UnknownMembers::Skip)) return std::nullopt;
  return evidence;
}

// Only the version is used; the pid and the start time are read because a marker without them is
// not accepted.
std::optional<std::string> decode_session_version(const json::Value& value) {
  std::uint32_t pid = 0;
  std::string version;
  std::string started_at;
  json::ObjectReader reader(value);
  reader.required("pid", pid);
  reader.required("version", version);
  reader.required("startedAt", started_at);
  if (reader.finish(json::UnknownMembers::Skip)) return std::nullopt;
  return version;
}

// The "{}" written when encoding fails reads back as no pending crash, since decode_pending_crash
// requires its four keys.
std::string pending_crash_json(const PendingCrash& crash) {
  return json::write_compact(pending_crash_record(crash)).value_or("{}");
}

}  // namespace

// These keys are the ones decode_pending_crash requires, so the two must change together or a
// saved crash is lost at the next start.
json::Record pending_crash_record(const PendingCrash& crash) {
  json::Record record;
  record["id"] = crash.id;
  record["reason"] = crash.reason;
  record["app"] = report_app_record(crash.app);
  record["crash"] = crash_detail_record(crash.crash);
  return record;
}

namespace {

// The 36-character hyphenated form of a new version-4 UUID.
std::string new_crash_id() {
  std::string hex = new_random_id();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

PendingCrash build_pending_crash(const fs::path& folder) {
  std::optional<PanicEvidence> evidence;
  if (auto value = read_crash_file(folder / "last-panic.json")) evidence = decode_panic_evidence(*value);
  std::optional<std::string> marker_version;
  if (auto value = read_crash_file(folder / "session.json")) marker_version = decode_session_version(*value);

  // The app details are those of the running program; only the version is replaced below, as the
  // run that ended may have been another version.
  PendingCrash crash{.id = new_crash_id(), .reason = "", .app = current_report_app(), .crash = {}};
  if (evidence) {
    crash.app.version = truncate_at_char_boundary(evidence->version, kReportVersionMaxBytes);
  } else if (marker_version) {
    crash.app.version = truncate_at_char_boundary(*marker_version, kReportVersionMaxBytes);
  }
  // Existence decides here, not decoding: a last-panic.json that cannot be read is still a
  // "panic", with the summary that says its details are unavailable.
  crash.reason = file_exists(folder / "last-panic.json") ? "panic" : "unexpectedExit";

  // The evidence was cleaned when it was written; it is cleaned again here, since the file is
  // only as trustworthy as whatever last wrote it.
  if (evidence) {
    crash.crash.summary = classify_panic_message(evidence->category);
    // Cleaned before it is cut: "store.cpp:12" holds no separator and stays, while
    // "/x/store.cpp:12" becomes "[path omitted]".
    crash.crash.location = truncate_at_char_boundary(scrub_backtrace(evidence->location), kCrashLocationMaxBytes);
    crash.crash.backtrace = scrub_backtrace(evidence->backtrace);
  } else if (crash.reason == "panic") {
    crash.crash.summary = std::string(kPanicDetailsUnavailableSummary);
  } else {
    crash.crash.summary = std::string(kUncleanExitSummary);
  }
  return crash;
}

}  // namespace

Result<void> remove_saved_crash_file(const fs::path& path) {
  auto removed = platform::remove_file(path);
  // A file that is already gone is the wanted result, so the first start and a repeated dismissal
  // both pass.
  if (!removed && removed.error().code != ENOENT) return fail("Could not clear the saved crash report. Try again.");
  return ok();
}

Result<std::shared_ptr<CrashReports>> start_crash_monitor(const fs::path& data_folder) {
  const fs::path folder = data_folder / "crash";
  if (!platform::create_folders(folder, 0700)) return fail("Could not create the crash report folder.");

  std::optional<PendingCrash> pending;
  if (auto loaded = read_crash_file(folder / "pending.json")) pending = decode_pending_crash(*loaded);
  // New panic evidence replaces an older pending record. A leftover session.json alone makes a
  // record only when none is pending, so a crash not yet dismissed keeps its id and details.
  if (file_exists(folder / "last-panic.json") || (!pending && file_exists(folder / "session.json"))) {
    pending = build_pending_crash(folder);
  }
  // Saved before the evidence is removed: if saving fails, last-panic.json is still there for the
  // next start to build the record from.
  if (pending) MURMLET_TRY_VOID(save_file_atomically(folder / "pending.json", pending_crash_json(*pending)));
  MURMLET_TRY_VOID(remove_saved_crash_file(folder / "last-panic.json"));

  json::Record session{
      {"pid", platform::current_process_id()}, {"version", MURMLET_VERSION}, {"startedAt", utc_timestamp_now()}};
  // Overwrites the previous marker, so it must come after the check above; written earlier, it
  // would make every start without a pending crash look like an unexpected exit.
  MURMLET_TRY_VOID(save_file_atomically(folder / "session.json", json::write_compact(session).value_or("{}")));

  auto reports = std::make_shared<CrashReports>();
  reports->crash_folder = folder;
  if (pending) {
    auto slot = lock(reports->pending);
    if (slot) **slot = std::move(pending);
  }
  return reports;
}

Result<std::optional<PendingCrash>> read_pending_crash(CrashReports& reports) {
  auto slot = lock(reports.pending);
  if (!slot) return fail("Crash report state is unavailable.");
  return **slot;
}

Result<void> dismiss_crash(CrashReports& reports, std::string_view id) {
  auto slot = lock(reports.pending);
  if (!slot) return fail("Crash report state is unavailable.");
  std::optional<PendingCrash>& pending = **slot;
  // An id that no longer matches is a success, so dismissing twice does no harm and cannot remove
  // a different crash.
  if (!pending || pending->id != id) return ok();
  // The file goes first. If that fails, the crash stays in the slot and can be dismissed again;
  // emptying the slot first could let the file bring it back at the next start.
  if (!remove_saved_crash_file(reports.crash_folder / "pending.json")) {
    return fail("Could not clear the saved crash report. Try again.");
  }
  pending.reset();
  return ok();
}

}  // namespace murmlet
