/*
 * Gives meetings that still need a title one made by a local text model, in the background. A
 * worker coroutine waits for a ring or a retry timer, pauses, then runs one pass on the blocking
 * pool. A pass checks settings and quietness, scans the library, picks an installed model and
 * takes the candidates one by one. The worker's state moves into each pass and back out, carrying
 * the candidates that failed. The content hash taken at the scan is compared again before and
 * after generation, so a meeting changed meanwhile is left alone. The store lock is not held while
 * the model runs.
 */
#include "features/meetings/meeting_titles.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <unicode/utf8.h>
#include <utility>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/siphash.h"
#include "base/text_utf8.h"
#include "install/model_library.h"
#include "meetings/library.h"
#include "meetings/meeting_ai.h"
#include "meetings/meeting_record.h"
#include "models/text_models.h"
#include "platform/process.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "setup/updater.h"
#include "shell/async_runtime.h"
#include "store/recognition_diagnostics.h"
#include "store/settings.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// What wakes the worker's wait on the async runtime: a ring or its timer sends one message.
using Doorbell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

constexpr std::string_view kUntitledMeeting = "Untitled meeting";
constexpr std::string_view kImportedMeeting = "Imported meeting";
constexpr std::string_view kUnusableTitleMessage = "The model did not return a usable meeting title.";
constexpr std::string_view kTitleCancelledMessage = "Meeting generation cancelled.";
// A stored title clears the meeting's error only when the error starts with this text; errors from
// other causes stay.
constexpr std::string_view kTitleUnavailablePrefix = "Transcript saved. Automatic title unavailable:";
constexpr std::string_view kWorkerStoppedPrefix = "Automatic meeting titles stopped: ";
// Tried in this order when the notes model cannot be used for titles.
constexpr std::array<std::string_view, 2> kFallbackTitleModels = {"qwen3-4b-instruct-2507", "ternary-bonsai-2-27b"};

// Serves both for stored titles and for model answers. The whole text must match, so "untitled
// MEETING" counts and "Untitled meeting 2" does not.
bool is_placeholder_title(std::string_view title) {
  return equals_ignoring_ascii_case(title, kUntitledMeeting) || equals_ignoring_ascii_case(title, kImportedMeeting);
}

// A null flag counts as not cancelled.
bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// The byte 0xff cannot occur in UTF-8, so it marks where a text ends: "ab" then "c" gives other
// bytes than "a" then "bc".
void append_hashed_text(std::string& bytes, std::string_view text) {
  bytes.append(text);
  bytes.push_back('\xff');
}

// Holds the settings and ready models that can change the outcome of a pass. When it differs from
// the last one, run_automatic_titles forgets its failed candidates and tries them again; a newly
// ready model is enough, since its id joins the list at the end.
std::string settings_fingerprint(const AppState& snapshot) {
  std::string ready;
  for (const Model& model : snapshot.models) {
    if (model.kind != ModelKind::Cleanup || !model.ready) continue;
    if (!ready.empty()) ready.push_back(',');
    ready.append(model.id);
  }
  return fmt::format("{}:{}:{}:{}", snapshot.settings.notes_model,
                     snapshot.settings.text_acceleration == TextAcceleration::Cpu ? "Cpu" : "Auto",
                     snapshot.settings.auto_meeting_titles ? "true" : "false", ready);
}

bool terms_are_accepted(const Settings& settings) {
  return settings.terms_accepted_version != 0 && settings.terms_accepted_at &&
         !is_unicode_blank(*settings.terms_accepted_at);
}

// No dictation under way and no meeting recording, as the application state shows it.
bool state_is_quiet(const AppState& state) { return !is_busy_dictation_state(state.state) && !state.meeting_recording; }

// The candidates of the library in name order, at most kTitleScanMaxCandidates. Each record is
// read under the store lock on its own; one that cannot be read is passed over.
Result<std::vector<TitleCandidate>> scan_title_candidates(const DataStore& store) {
  // Names that are not meetings' are passed over, and the scan's own limit is the candidates'.
  std::vector<std::string> ids =
      MURMLET_TRY(list_meeting_ids(store, MeetingIdListing{.skip_invalid_names = true, .capped = false}));
  // The library can change during the scan, because the lock is released between records. The hash
  // kept with each candidate is what later reveals such a change.
  std::vector<TitleCandidate> candidates;
  for (const std::string& id : ids) {
    Result<MeetingRecord> record;
    {
      // Failing to get the lock ends the whole scan with an error, unlike a record that cannot be
      // read.
      auto held = MURMLET_TRY(lock_data_store(store));
      record = read_meeting_record(store, id);
    }
    if (!record || !needs_automatic_title(*record)) continue;
    candidates.push_back(TitleCandidate{record->detail.id, meeting_content_hash(*record)});
    // The limit counts meetings that need a title, not records read, so titled meetings at the
    // front of the list do not use it up.
    if (candidates.size() >= kTitleScanMaxCandidates) break;
  }
  return candidates;
}

// What must still hold when the title is about to be made and again when it is saved. The caller
// holds the store lock.
Result<bool> still_wanted(const DataStore& store, const MeetingRecord& record, const TitleCandidate& candidate) {
  // Read from the file again instead of taken from the pass's snapshot, so turning automatic
  // titles off during generation keeps the finished title from being stored.
  Settings settings = MURMLET_TRY(read_settings_file(store));
  // The hash covers the title as well as the transcript, so a rename made while the model was
  // running also fails this test.
  return settings.auto_meeting_titles && needs_automatic_title(record) &&
         meeting_content_hash(record) == candidate.content_hash;
}

// What a title job does once admission was granted, whatever the outcome.
void finish_title_inference(const Result<std::string>& outcome, std::string_view model_id,
                            const TitleServices& services) {
  if (!outcome) {
    // The kind of failure is known only from the message text, so rewording those messages changes
    // whether the local model is forgotten here.
    const std::string& text = outcome.error().message;
    if (text.find("not installed") != std::string::npos || text.find("unavailable") != std::string::npos) {
      forget_local_text_model();
    }
  } else {
    mark_inference_started(model_id);
  }
  if (should_erase_text_slots() && services.erase_text_slots) services.erase_text_slots();
  mark_inference_finished();
}

// Holds the doorbell weakly: if the wait has already ended by other means, the sleep runs out and
// rings nothing.
asio::awaitable<void> ring_after(shell::App app, Clock clock, Duration timeout, std::weak_ptr<Doorbell> doorbell) {
  co_await shell::sleep_for(app, clock, timeout);
  if (auto alive = doorbell.lock()) (void)alive->try_send(std::error_code{}, true);
}

void write_to_standard_error(std::string_view line) {
  // The newline is added first so that the line goes out in a single write, and other threads'
  // output does not split it.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::uint64_t meeting_content_hash(const MeetingRecord& record) {
  std::string bytes;
  append_hashed_text(bytes, record.detail.title);
  append_hashed_text(bytes, record.detail.transcript);
  // Presence is hashed as eight bytes, lowest first: 01 and seven zeros when there is a
  // recognition file, eight zeros when there is none. Without it, fewer bytes would separate a
  // missing value from an empty one.
  const std::uint64_t present = record.recognition_file ? 1 : 0;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((present >> (8 * i)) & 0xff));
  if (record.recognition_file) append_hashed_text(bytes, *record.recognition_file);
  return siphash13(0, 0, bytes);
}

// The real services. automatic_title_worker starts from these and replaces the members its options
// supply.
TitleServices default_title_services(shell::EventSink events) {
  TitleServices services;
  services.events = std::move(events);
  services.generate = generate_with_local_text_model;
  services.erase_text_slots = erase_local_text_slots;
  services.write_error_line = write_to_standard_error;
  services.record_event = [](std::string_view event, std::string_view model_id) {
    record_recognition_event(event, model_id, platform::current_process_id(), 0, 0, 0);
  };
  return services;
}

bool needs_automatic_title(const MeetingRecord& record) {
  const MeetingDetail& detail = record.detail;
  // Comes before the pending flag below, so a title the user edited is kept even when an automatic
  // one was still pending.
  if (record.title_user_edited) return false;
  if (is_busy_meeting_status(detail.status)) return false;
  if (detail.recognition_completeness == RecognitionCompleteness::Incomplete) return false;
  if (is_unicode_blank(detail.transcript)) return false;
  // A pending meeting qualifies whatever its present title is; without the flag only a placeholder
  // title does.
  if (record.automatic_title_pending) return true;
  return is_placeholder_title(trim_unicode_white_space(detail.title));
}

// Returns the notes model if it can write titles and is installed, else the first installed
// fallback, else nothing. A notes model without a local descriptor goes straight to the fallbacks.
std::optional<std::string> pick_title_model(std::string_view notes_model, const fs::path& models_root) {
  auto installed = [&](std::string_view id) {
    return text_model_install_state(models_root, id, WaitForDigest::Yes) == InstallCheck::Installed;
  };
  // Every local text model can write notes and titles except the small cleanup model.
  const bool can_title = find_text_model_descriptor(notes_model) && notes_model != kSmartCleanupModelId;
  if (can_title && installed(notes_model)) return std::string(notes_model);
  for (std::string_view id : kFallbackTitleModels) {
    if (installed(id)) return std::string(id);
  }
  return std::nullopt;
}

// Decides by message text whether a failure ends the pass for a later retry or marks the candidate
// as failed. The wording is therefore a contract: the message about the loaded speech model in
// generate_meeting_title must keep starting with the prefix listed here.
bool is_transient_title_error(std::string_view error) {
  constexpr std::array<std::string_view, 4> kTransientPrefixes = {
      "Local text inference is busy.", "Local inference stayed busy", "Speech recognition still holds local inference",
      "The speech model is still loaded."};
  return std::ranges::any_of(kTransientPrefixes, [&](std::string_view prefix) { return error.starts_with(prefix); }) ||
         error == "Murmlet is restarting to install an update.";
}

// The sections are views into the text, which must outlive them, and joined in order they give it
// back byte for byte. Empty text gives no sections. A section exceeds the limit only when a single
// character is longer than it.
std::vector<std::string_view> split_text_sections(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> sections;
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (text.size() > max_bytes) {
    // Steps back to the start of a character. With a limit of 10 and a two-byte character at bytes
    // 9 and 10, byte 10 is a continuation byte, so the cut moves to 9.
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(text[cut])) --cut;
    if (cut == 0) {
      // A limit smaller than the first character: that character alone, so the split ends.
      cut = 1;
      while (cut < text.size() && is_continuation(text[cut])) ++cut;
    } else {
      std::optional<std::size_t> space_start;
      std::size_t space_end = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      const auto length = static_cast<std::int32_t>(cut);
      for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT gives a negative value for malformed bytes; they are passed over and cannot be a
        // cutting point.
        if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) {
          space_start = static_cast<std::size_t>(start);
          space_end = static_cast<std::size_t>(offset);
        }
      }
      // Cuts just after the last white space, but only if that lies in the second half, so that
      // sections do not get too short. With a cut of 100, a one-byte space at 60 moves it to 61,
      // while a last space at 40 leaves it at 100.
      if (space_start && *space_start > cut / 2) cut = space_end;
    }
    sections.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) sections.push_back(text);
  return sections;
}

Result<std::string> clean_title_answer(std::string_view answer) {
  std::string_view title = trim_unicode_white_space(answer);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!title.empty() && is_quote(title.front())) title.remove_prefix(1);
  while (!title.empty() && is_quote(title.back())) title.remove_suffix(1);
  // Trimmed a second time because removing the quotes can expose white space that was inside them.
  title = trim_unicode_white_space(title);

  const std::u32string characters = code_points(title);
  // The length is counted in code points, not bytes. A placeholder is refused because, once
  // stored, it would make the meeting a candidate again; a leading # would be a Markdown heading.
  const bool unusable = title.empty() || is_placeholder_title(title) || characters.size() > kTitleAnswerMaxCharacters ||
                        std::ranges::any_of(characters, is_control_character) || title.starts_with('#');
  if (unusable) return fail(std::string(kUnusableTitleMessage));
  return std::string(title);
}

Result<std::string> generate_meeting_title(const fs::path& model_root, std::string_view model_id,
                                           std::string_view transcript, const CancelFlag& cancel,
                                           const TitleServices& services) {
  if (cancelled(cancel)) return fail(std::string(kTitleCancelledMessage));
  // The token is held until the function returns, so the work counts as busy through admission,
  // generation and the finish.
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::AiWork));
  // In one-stage mode the title does not run beside a loaded speech model. The release is only
  // requested here, and the message is one is_transient_title_error knows, so the pass is retried
  // later.
  if (is_one_stage_mode() && speech_model_resident()) {
    request_speech_model_release();
    return fail("The speech model is still loaded. Wait for idle release, then try again.");
  }
  MURMLET_TRY_VOID(admit_local_model("notes", model_id, "automatic meeting title"));

  // Wrapped in a lambda so that its early returns, those inside MURMLET_TRY included, end up in
  // the outcome and finish_title_inference still runs after admission.
  Result<std::string> outcome = [&]() -> Result<std::string> {
    if (cancelled(cancel)) return fail(std::string(kTitleCancelledMessage));
    if (is_unicode_blank(transcript)) return fail("A transcript is needed to name this meeting.");
    std::vector<std::string_view> sections = split_text_sections(transcript, kTitleTranscriptMaxBytes);
    // Only the first section is sent; the rest of a long transcript does not influence the title.
    // There is a first section because a blank transcript was refused above.
    const std::string user_message = fmt::format("<transcript>\n{}\n</transcript>", sections.front());
    std::string answer =
        MURMLET_TRY(services.generate(model_root, model_id, kTitleSystemPrompt, user_message, kTitleMaxTokens, cancel));
    // An answer that arrives after a cancel is thrown away.
    if (cancelled(cancel)) return fail(std::string(kTitleCancelledMessage));
    return clean_title_answer(answer);
  }();
  finish_title_inference(outcome, model_id, services);
  return outcome;
}

// True means the title was stored, false that the job was cancelled or the meeting no longer wants
// it, and an error that generation or the library failed.
Result<bool> store_automatic_title(const MeetingLibraryContext& meetings, const TitleCandidate& candidate,
                                   const fs::path& model_root, const CancelFlag& cancel, std::string_view model_id,
                                   const TitleServices& services) {
  std::string transcript;
  {
    auto held = MURMLET_TRY(lock_data_store(meetings.store));
    MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, candidate.id));
    if (cancelled(cancel)) return false;
    if (!MURMLET_TRY(still_wanted(meetings.store, record, candidate))) return false;
    // Must follow still_wanted, which hashes the transcript that is moved away here.
    transcript = std::move(record.detail.transcript);
  }

  // The model runs without the store lock.
  std::string title = MURMLET_TRY(generate_meeting_title(model_root, model_id, transcript, cancel, services));

  auto held = MURMLET_TRY(lock_data_store(meetings.store));
  if (cancelled(cancel)) return false;
  // Read afresh, since the record may have changed while the lock was free; writing back the
  // earlier copy would undo such changes.
  MeetingRecord record = MURMLET_TRY(read_meeting_record(meetings.store, candidate.id));
  if (!MURMLET_TRY(still_wanted(meetings.store, record, candidate))) return false;
  MURMLET_TRY_VOID(validate_meeting_title(title));

  record.detail.title = std::string(trim_unicode_white_space(title));
  // Left set, the flag would make the meeting a candidate again in spite of its new title.
  record.automatic_title_pending = false;
  if (record.detail.error && record.detail.error->starts_with(kTitleUnavailablePrefix)) record.detail.error.reset();
  MURMLET_TRY_VOID(write_meeting_record(meetings, record));
  return true;
}

// One pass. Returning with retry_later false leaves the worker waiting for a ring, while true
// makes it try again on its timer. The state comes back on every path, early returns included.
TitlePassOutcome run_automatic_titles(Runtime& runtime, TitleWorkerState state, const TitleServices& services) {
  TitlePassOutcome outcome{std::move(state), false};
  TitleWorkerState& kept = outcome.state;
  const SnapshotSources sources = snapshot_sources(runtime);
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (!snapshot) return outcome;

  std::string fingerprint = settings_fingerprint(*snapshot);
  if (fingerprint != kept.settings_fingerprint) {
    kept.settings_fingerprint = std::move(fingerprint);
    kept.failed_candidates.clear();
    kept.no_model_reported = false;
  }
  const Settings& settings = snapshot->settings;
  if (!settings.auto_meeting_titles || !terms_are_accepted(settings) || !state_is_quiet(*snapshot)) return outcome;

  Result<std::vector<TitleCandidate>> scanned = scan_title_candidates(runtime.store);
  if (!scanned) {
    services.write_error_line("Cannot inspect automatic meeting titles: " + scanned.error().message);
    return outcome;
  }
  const std::vector<TitleCandidate>& candidates = *scanned;
  // Also true for an empty list, so a library with nothing to name ends here, before any model is
  // looked up.
  if (std::ranges::all_of(candidates, [&](const TitleCandidate& c) { return kept.failed_candidates.contains(c); })) {
    return outcome;
  }

  const fs::path models_root = models_folder(runtime.store);
  std::optional<std::string> model = pick_title_model(settings.notes_model, models_root);
  if (!model) {
    // Reported once, then silent until the settings fingerprint changes, so that repeated passes
    // do not fill the log.
    if (!kept.no_model_reported) {
      services.write_error_line("Automatic meeting titles skipped: no title-capable local text model is installed.");
      services.record_event("meeting-title-no-local-model", "");
      kept.no_model_reported = true;
    }
    return outcome;
  }

  const std::shared_ptr<DictationSessionSlot> capture =
      runtime.dictation.engine ? runtime.dictation.engine->session : std::shared_ptr<DictationSessionSlot>();
  TitleWorkerRecord& titles = *runtime.title_worker;

  for (const TitleCandidate& candidate : candidates) {
    if (kept.failed_candidates.contains(candidate)) continue;

    // A fresh flag for each candidate, so a cancel reaches only the job it was meant for.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    {
      // Dictation slot, capture session, application state: the order of every start of
      // foreground work, so that none can begin while this check runs.
      auto slot = lock(runtime.dictation.slot);
      if (!slot) {
        outcome.retry_later = true;
        return outcome;
      }
      // Declared outside the branch so that the capture session stays locked until the job is
      // registered below.
      std::optional<LockGuard<std::optional<ActiveSession>>> capture_guard;
      if (capture) {
        auto taken = lock(*capture);
        if (!taken) {
          outcome.retry_later = true;
          return outcome;
        }
        capture_guard.emplace(std::move(*taken));
      }
      {
        auto app_state = lock(runtime.app_state);
        if (!app_state) {
          outcome.retry_later = true;
          return outcome;
        }
        const AppState& now_state = **app_state;
        if ((*slot)->session_active || (capture_guard && **capture_guard) || !state_is_quiet(now_state) ||
            !now_state.settings.auto_meeting_titles) {
          return outcome;
        }
        // The model was picked from the older snapshot, so going on would use a choice the user
        // has since changed.
        if (now_state.settings.notes_model != settings.notes_model ||
            now_state.settings.text_acceleration != settings.text_acceleration) {
          // The next pass starts with the new settings' fingerprint.
          ring_title_wakeup(titles.wakeup);
          return outcome;
        }
      }
      if (restart_block_reason()) {
        outcome.retry_later = true;
        return outcome;
      }
      // Registered while the dictation slot and capture session are still locked. Foreground work
      // that takes those locks next finds the flag already there to cancel.
      auto job = lock(titles.job);
      if (!job) return outcome;
      **job = cancel;
    }

    Result<bool> stored = store_automatic_title(runtime.meetings, candidate, models_root, cancel, *model, services);

    if (auto job = lock(titles.job)) (*job)->reset();
    // A cancelled job is not recorded as failed, so a later pass may take the candidate again. The
    // rest of the pass is dropped too.
    if (cancel->load(std::memory_order_acquire)) return outcome;
    if (stored) {
      if (*stored) publish_app_state(sources, services.events);
      continue;
    }
    const std::string& error = stored.error().message;
    // Such a cause would stop the other candidates as well, so the whole pass ends and none is
    // marked as failed.
    if (is_transient_title_error(error)) {
      outcome.retry_later = true;
      return outcome;
    }
    services.write_error_line("Automatic meeting title unavailable for " + candidate.id + ": " + error);
    services.record_event("meeting-title-failed", *model);
    // Skipped in later passes until a change of the settings fingerprint empties the set.
    kept.failed_candidates.insert(candidate);
  }
  return outcome;
}

asio::awaitable<void> await_title_wakeup(shell::App app, TitleWakeup& wakeup, Clock clock,
                                         std::optional<Duration> timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one message, so a ring sent before the receive below starts is kept. Further rings
  // find it full and are dropped, which is harmless because one is enough to wake.
  auto doorbell = std::make_shared<Doorbell>(executor, 1);
  {
    // Checking for an earlier ring and installing the callback happen under one hold of the mutex;
    // a ring falling between the two would otherwise be missed.
    std::scoped_lock hold(wakeup.mutex);
    if (std::exchange(wakeup.rung, false)) co_return;
    wakeup.on_ring = [bell = std::weak_ptr<Doorbell>(doorbell)] {
      if (auto alive = bell.lock()) (void)alive->try_send(std::error_code{}, true);
    };
  }
  // Declared after the doorbell, so it goes first: once it has taken the doorbell away under the
  // mutex, no ring can reach the doorbell any more.
  struct TakeDoorbell {
    TitleWakeup& wakeup;
    // As a destructor it also runs when the coroutine is destroyed while suspended, so no callback
    // is left behind in the shared wakeup.
    ~TakeDoorbell() {
      std::scoped_lock hold(wakeup.mutex);
      wakeup.on_ring = nullptr;
    }
  } take_doorbell{wakeup};

  asio::steady_timer timer(executor);
  if (timeout) {
    std::weak_ptr<Doorbell> bell = doorbell;
    if (std::holds_alternative<ManualClock>(clock)) {
      // A manual clock's time is not the timer's: its sleep rings the doorbell when it ends.
      asio::co_spawn(executor, ring_after(app, clock, *timeout, bell), asio::detached);
    } else {
      timer.expires_after(*timeout);
      timer.async_wait([bell](const std::error_code& error) {
        // Cancelling the timer also calls this handler, with an error, and that must not count as
        // a ring.
        if (error) return;
        if (auto alive = bell.lock()) (void)alive->try_send(std::error_code{}, true);
      });
    }
  }
  std::error_code ignored;  // the doorbell is never closed; a cancel only comes with the task's end
  (void)co_await doorbell->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  timer.cancel();
  // Declared last and so released first, before the destructor of take_doorbell locks the same
  // mutex.
  std::scoped_lock hold(wakeup.mutex);
  // The ring, if any, is served by the pass that follows, whichever ended the wait.
  wakeup.rung = false;
}

asio::awaitable<std::optional<std::string>> automatic_title_worker(shell::App app,
                                                                   std::shared_ptr<TitleWorkerRecord> record,
                                                                   std::weak_ptr<Runtime> weak_runtime,
                                                                   TitleWorkerOptions options) {
  // Stored titles are published to the application's own windows and listeners.
  TitleServices services = default_title_services(shell::event_sink(app));
  if (options.services.generate) services.generate = std::move(options.services.generate);
  if (options.services.erase_text_slots) services.erase_text_slots = std::move(options.services.erase_text_slots);
  if (options.services.write_error_line) services.write_error_line = std::move(options.services.write_error_line);
  if (options.services.record_event) services.record_event = std::move(options.services.record_event);

  // Lives only as long as the worker, so failed candidates are tried again after a restart.
  TitleWorkerState state;
  Duration interval = kTitleRetryFirstInterval;
  std::optional<Duration> timer;
  std::optional<std::string> stopped;
  for (;;) {
    // The timer is empty in the first round and after a pass that needs no retry, so the wait then
    // ends only by a ring.
    co_await await_title_wakeup(app, record->wakeup, options.clock, timer);
    co_await shell::sleep_for(app, options.clock, kTitlePassPause);
    // The runtime is held strongly only for the pass. While waiting, the worker does not keep it
    // alive, and it ends once the runtime is gone.
    std::shared_ptr<Runtime> runtime = weak_runtime.lock();
    if (!runtime) break;
    // The state is moved into the pass and must be taken back from its outcome below. If the pass
    // itself fails to run, the state is lost, but the loop ends there.
    auto pass = [runtime = std::move(runtime), state = std::move(state), &services]() mutable {
      return run_automatic_titles(*runtime, std::move(state), services);
    };
    Result<TitlePassOutcome> outcome = co_await shell::run_blocking(app, std::move(pass));
    if (!outcome) {
      services.write_error_line(std::string(kWorkerStoppedPrefix) + outcome.error().message);
      stopped = outcome.error().message;
      break;
    }
    state = std::move(outcome->state);
    if (outcome->retry_later) {
      // The wait doubles with each retry in a row, giving one, two, then four times the first
      // interval up to the maximum. A pass that asks for no retry starts it over.
      timer = interval;
      interval = std::min<Duration>(interval * 2, kTitleRetryMaxInterval);
    } else {
      interval = kTitleRetryFirstInterval;
      timer.reset();
    }
  }
  interrupt_automatic_titles(*record);
  co_return stopped;
}

asio::awaitable<void> run_meeting_title_worker(shell::App app, std::shared_ptr<TitleWorkerRecord> record,
                                               std::weak_ptr<Runtime> weak_runtime, shell::ListenerId listener,
                                               TitleWorkerOptions options) {
  // Empty when the runtime went away, which is a normal end; a text when a pass could not be run,
  // which is then shown as the application's message.
  std::optional<std::string> stopped = co_await automatic_title_worker(app, record, weak_runtime, std::move(options));
  const shell::EventSink sink = shell::event_sink(app);
  // Done for both kinds of end, since after this no worker is left for the listener to wake.
  shell::unlisten_event(sink, listener);
  if (!stopped) co_return;
  if (std::shared_ptr<Runtime> runtime = weak_runtime.lock()) {
    set_app_message_and_publish(snapshot_sources(*runtime), sink, std::string(kWorkerStoppedPrefix) + *stopped);
  }
}

}  // namespace murmlet
