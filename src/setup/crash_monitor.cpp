#include "setup/crash_monitor.h"

#include <sys/utsname.h>

#include <exception>
#include <mutex>

#include "base/fatal.h"
#include "base/text_utf8.h"
#include "base/threads.h"
#include "json/json.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCrashFileMaxBytes = 65'536;
constexpr std::size_t kVersionMaxBytes = 80;
constexpr std::size_t kLocationMaxBytes = 300;
constexpr std::size_t kBacktraceMaxBytes = 16'384;

// Cuts at most `max_bytes` without splitting a character.
std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool file_exists(const fs::path& path) { return platform::file_status(path, platform::FollowLinks::No).has_value(); }

// A file of the crash folder as one JSON object; anything wrong with it counts as absent.
std::optional<json::Value> read_crash_file(const fs::path& path) {
  // Like every data file, only a regular file is read, never through a link out of the folder.
  auto bytes = platform::read_regular_file_up_to(path, kCrashFileMaxBytes, platform::FollowLinks::No);
  if (!bytes) return std::nullopt;
  auto value = json::parse_document(*bytes, json::DuplicateKeys::Refuse);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CrashApp running_app() {
  CrashApp app{.version = MURMLET_VERSION, .platform = "macos", .arch = "", .os = ""};
  utsname names{};
  if (::uname(&names) == 0) {
    app.arch = names.machine;
    app.os = std::string(names.sysname) + " " + names.release;
  }
  return app;
}

std::optional<PendingCrash> decode_pending_crash(const json::Value& value) {
  auto app = value.find("app");
  auto crash = value.find("crash");
  if (app == value.end() || !app->is_object() || crash == value.end() || !crash->is_object()) return std::nullopt;
  auto id = text_member(value, "id");
  auto reason = text_member(value, "reason");
  auto version = text_member(*app, "version");
  auto platform_word = text_member(*app, "platform");
  auto arch = text_member(*app, "arch");
  auto os = text_member(*app, "os");
  auto summary = text_member(*crash, "summary");
  auto location = text_member(*crash, "location");
  auto backtrace = text_member(*crash, "backtrace");
  if (!id || !reason || (*reason != "panic" && *reason != "unexpectedExit") || !version || !platform_word || !arch ||
      !os || !summary || !location || !backtrace) {
    return std::nullopt;
  }
  return PendingCrash{*id, *reason, CrashApp{*version, *platform_word, *arch, *os},
                      CrashDetail{*summary, *location, *backtrace}};
}

std::string pending_crash_json(const PendingCrash& crash) {
  return json::write_compact(pending_crash_record(crash)).value_or("{}");
}

}  // namespace

json::Record pending_crash_record(const PendingCrash& crash) {
  json::Record record;
  record["id"] = crash.id;
  record["reason"] = crash.reason;
  record["app"] = json::Record{
      {"version", crash.app.version}, {"platform", crash.app.platform}, {"arch", crash.app.arch}, {"os", crash.app.os}};
  record["crash"] = json::Record{
      {"summary", crash.crash.summary}, {"location", crash.crash.location}, {"backtrace", crash.crash.backtrace}};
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
  auto evidence = read_crash_file(folder / "last-panic.json");
  auto marker = read_crash_file(folder / "session.json");
  PendingCrash crash{.id = new_crash_id(), .reason = "", .app = running_app(), .crash = {}};
  std::optional<std::string> version;
  if (evidence) version = text_member(*evidence, "version");
  if (!evidence && marker) version = text_member(*marker, "version");
  if (version) crash.app.version = cut_text(*version, kVersionMaxBytes);
  crash.reason = file_exists(folder / "last-panic.json") ? "panic" : "unexpectedExit";

  std::optional<std::string> category;
  if (evidence) category = text_member(*evidence, "category");
  if (evidence && !category) category = text_member(*evidence, "message");
  if (category) {
    crash.crash.summary = *category;
    crash.crash.location = cut_text(text_member(*evidence, "location").value_or(""), kLocationMaxBytes);
    crash.crash.backtrace = cut_text(text_member(*evidence, "backtrace").value_or(""), kBacktraceMaxBytes);
  } else if (crash.reason == "panic") {
    crash.crash.summary = std::string(kPanicDetailsUnavailableSummary);
  } else {
    crash.crash.summary = std::string(kUncleanExitSummary);
  }
  return crash;
}

struct FaultHook {
  std::mutex mutex;
  fs::path last_panic_path;
  std::terminate_handler previous = nullptr;
};

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

// The evidence of an unrecoverable failure in last-panic.json, when the hook knows its place.
void write_fault_evidence() {
  FaultHook& hook = fault_hook();
  fs::path path;
  {
    std::scoped_lock hold(hook.mutex);
    path = hook.last_panic_path;
  }
  std::string thread(current_thread_name());
  json::Record evidence{{"category", "The application stopped after an unrecoverable error."},
                        {"location", ""},
                        {"thread", thread == "main" ? "main" : thread},
                        {"version", MURMLET_VERSION},
                        {"platform", "macos"},
                        {"at", utc_timestamp_now()},
                        {"backtrace", ""}};
  if (!path.empty()) (void)save_file_atomically(path, json::write_compact(evidence).value_or("{}"));
}

[[noreturn]] void record_fault_and_terminate() {
  std::terminate_handler previous = nullptr;
  {
    FaultHook& hook = fault_hook();
    std::scoped_lock hold(hook.mutex);
    previous = hook.previous;
  }
  write_fault_evidence();
  if (previous != nullptr) previous();
  std::abort();
}

}  // namespace

Result<void> remove_saved_crash_file(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().code != ENOENT) return fail("Could not clear the saved crash report. Try again.");
  return ok();
}

Result<std::shared_ptr<CrashReports>> start_crash_monitor(const fs::path& data_folder) {
  const fs::path folder = data_folder / "crash";
  if (!platform::create_folders(folder, 0700)) return fail("Could not create the crash report folder.");

  std::optional<PendingCrash> pending;
  if (auto loaded = read_crash_file(folder / "pending.json")) pending = decode_pending_crash(*loaded);
  if (file_exists(folder / "last-panic.json") || (!pending && file_exists(folder / "session.json"))) {
    pending = build_pending_crash(folder);
  }
  if (pending) MURMLET_TRY_VOID(save_file_atomically(folder / "pending.json", pending_crash_json(*pending)));
  MURMLET_TRY_VOID(remove_saved_crash_file(folder / "last-panic.json"));

  json::Record session{
      {"pid", platform::current_process_id()}, {"version", MURMLET_VERSION}, {"startedAt", utc_timestamp_now()}};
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
  if (!pending || pending->id != id) return ok();
  if (!remove_saved_crash_file(reports.crash_folder / "pending.json")) {
    return fail("Could not clear the saved crash report. Try again.");
  }
  pending.reset();
  return ok();
}

void install_fault_evidence_hook(fs::path last_panic_path) {
  FaultHook& hook = fault_hook();
  std::terminate_handler current = std::get_terminate();
  std::scoped_lock hold(hook.mutex);
  hook.last_panic_path = std::move(last_panic_path);
  // Installed twice in one process (tests), the hook must not chain to itself.
  if (current != &record_fault_and_terminate) hook.previous = current;
  std::set_terminate(&record_fault_and_terminate);
  // The program's own ends after a fault (end_process_after_fault) leave the same evidence.
  fault_evidence_writer_slot().replace(write_fault_evidence);
}

}  // namespace murmlet
