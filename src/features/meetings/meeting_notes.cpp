/*
 * Writes meeting notes by cutting the transcript into sections, asking a local or cloud model
 * about each in turn and joining the answers. The outer task holds the busy token, begins the
 * meeting operation, generates, and hands the outcome, good or bad, to the operation's finish. The
 * shared cancel flag comes from that operation and is polled between steps. Local runs also wait
 * for the model and keep inference bookkeeping that must be closed on every exit, exceptions
 * included.
 */
#include "features/meetings/meeting_notes.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "base/text_utf8.h"
#include "install/model_library.h"
#include "meetings/meeting_operations.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "store/settings.h"
#include "text_runtime/local_text_generation.h"

namespace murmlet {

namespace {

// System prompt and transcript section share this budget; the wrapper text of
// notes_section_message is not counted in it.
constexpr std::size_t kNotesRequestBudgetBytes = 5'800;
constexpr std::size_t kNotesSectionFloorBytes = 800;
constexpr std::size_t kFormattedSectionMaxBytes = 2'400;
constexpr std::size_t kNotesSectionMaxBytes = 4'500;
constexpr std::string_view kNotesTranscriptMissingText = "Transcribe this meeting before generating notes.";
constexpr std::string_view kNotesModelMissingText =
    "The selected notes model is not installed. Choose an installed model in Setup before generating notes.";

bool notes_cancelled(const std::shared_ptr<std::atomic<bool>>& cancel) {
  return cancel->load(std::memory_order_acquire);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Fills in only the three services left empty, so a caller can replace one and keep the rest real.
// The clock and admission hooks pass through as they came.
NotesServices with_real_services(NotesServices services) {
  if (!services.local) services.local = generate_with_local_text_model;
  if (!services.cloud) services.cloud = complete_with_openrouter;
  if (!services.erase_text_slots) services.erase_text_slots = erase_local_text_slots;
  return services;
}

// The local run's bookkeeping once its sections were asked for: the loaded model is recorded
// after a success and forgotten after a failure that says it is gone.
void finish_local_notes_inference(const Result<std::string>& outcome, std::string_view model_id,
                                  const NotesServices& services) {
  if (outcome) {
    mark_inference_started(model_id);
  } else if (contains_text(outcome.error().message, "not installed") ||
             contains_text(outcome.error().message, "unavailable")) {
    forget_local_text_model();
  }
  if (should_erase_text_slots()) services.erase_text_slots();
  // Comes last on success and failure alike, after any erasing of slots, so the run still counts
  // as active while they are erased.
  mark_inference_finished();
}

// Asks strictly one section after another and keeps the answers in transcript order. One failed,
// empty or cancelled section fails the whole run, and the answers gathered so far are dropped.
Result<std::string> notes_of_sections(const NotesContext& context, const std::vector<std::string_view>& sections,
                                      std::string_view system_prompt, bool local,
                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  const NotesServices& services = context.services;
  const std::filesystem::path model_root = models_folder(context.runtime.store);
  std::vector<std::string> parts;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    if (notes_cancelled(cancel)) return fail(std::string(kNotesCancelledText));
    const std::string message = notes_section_message(index + 1, sections.size(), sections[index]);
    Result<std::string> asked =
        local ? services.local(model_root, context.choice.notes_model, system_prompt, message, kNotesMaxTokens, cancel)
              : services.cloud(context.runtime.store, context.choice.ai_model, system_prompt, message, kNotesMaxTokens,
                               *cancel);
    std::string answer = MURMLET_TRY(std::move(asked));
    // The flag may have been raised during the request, so even a complete answer is discarded
    // here.
    if (notes_cancelled(cancel)) return fail(std::string(kNotesCancelledText));
    std::string_view trimmed = trim_unicode_white_space(answer);
    if (trimmed.empty()) return fail("The model returned no notes. Previous notes were preserved.");
    // With three sections the second answer starts with "## Transcript section 2"; a single
    // section gets no heading. A formatted transcript never does, so its pieces read on as one
    // text.
    const bool headed = context.preset != NotesPreset::FormattedTranscript && sections.size() > 1;
    parts.push_back(headed ? fmt::format("## Transcript section {}\n\n{}", index + 1, trimmed) : std::string(trimmed));
  }
  std::string notes;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) notes.append("\n\n");
    notes.append(parts[index]);
  }
  return notes;
}

}  // namespace

std::string notes_system_prompt(NotesPreset preset, std::string_view transcript, std::string_view instructions) {
  // The preset's numeric value is the index into the prompt table, so the enum and the table must
  // keep the same order.
  std::string prompt(kNotesBasePrompts[static_cast<std::size_t>(preset)]);
  prompt.append(kNotesPromptRules);
  // Both labels must occur; a transcript that names only "Speaker 1:" gets no speaker rules.
  if (contains_text(transcript, "Speaker 1:") && contains_text(transcript, "Speaker 2:")) {
    prompt.append(kNotesSpeakerRules);
  }
  std::string_view trimmed = trim_unicode_white_space(instructions);
  // Blank instructions leave out the header and tail too, so no empty block ends up in the prompt.
  if (!trimmed.empty()) {
    prompt.append(kNotesInstructionsHeader);
    prompt.append(trimmed);
    prompt.append(kNotesInstructionsTail);
  }
  return prompt;
}

// Bytes of transcript per request: what the system prompt leaves of the budget, held between the
// floor and the preset's ceiling. A 1,500-byte prompt leaves 4,300, used as it is for most presets
// but cut to 2,400 for a formatted transcript. A 5,500-byte prompt leaves 300, which the floor
// lifts to 800.
std::size_t notes_section_bytes(NotesPreset preset, std::size_t system_prompt_bytes) {
  const std::size_t ceiling =
      preset == NotesPreset::FormattedTranscript ? kFormattedSectionMaxBytes : kNotesSectionMaxBytes;
  // Compared first because the sizes are unsigned: subtracting a larger prompt would wrap round to
  // a huge number.
  const std::size_t left =
      system_prompt_bytes > kNotesRequestBudgetBytes ? 0 : kNotesRequestBudgetBytes - system_prompt_bytes;
  return std::min(ceiling, std::max(kNotesSectionFloorBytes, left));
}

std::string notes_section_message(std::size_t number, std::size_t count, std::string_view section) {
  return fmt::format(
      "Process transcript section {} of {}. Cover only this section; do not assume missing context.\n\n"
      "<transcript>\n{}\n</transcript>",
      number, count, section);
}

Result<std::string> generate_meeting_notes(const NotesContext& context, std::string_view transcript,
                                           std::string_view instructions,
                                           const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Sent before any check, so the operation already begun shows even if the run fails right after.
  publish_app_state(snapshot_sources(context.runtime), context.events);
  if (notes_cancelled(cancel)) return fail(std::string(kNotesCancelledText));
  if (is_unicode_blank(transcript)) return fail(std::string(kNotesTranscriptMissingText));
  // Applies to what goes into the prompt, apart from the task's own limit. By now the operation
  // has begun, so this failure travels through its finish.
  if (instructions.size() > kNotesPromptInstructionsMaxBytes || has_nul(instructions)) {
    return fail("Keep note instructions under 2,000 bytes.");
  }
  if (context.preset == NotesPreset::Custom && is_unicode_blank(instructions)) {
    return fail("Add instructions for custom notes.");
  }
  const std::string system_prompt = notes_system_prompt(context.preset, transcript, instructions);
  // The sections are views, so the transcript must stay alive until the last one is answered.
  const std::vector<std::string_view> sections =
      split_text_sections(transcript, notes_section_bytes(context.preset, system_prompt.size()));

  // Every backend other than OpenRouter takes the local path.
  const bool local = context.choice.backend != AiBackend::OpenRouter;
  if (!local) {
    if (context.choice.ai_model.empty()) return fail("Choose an OpenRouter model before using it.");
    return notes_of_sections(context, sections, system_prompt, false, cancel);
  }

  const std::string& model = context.choice.notes_model;
  // Checked before the wait below, so a missing model fails at once instead of after waiting for
  // it.
  if (text_model_install_state(models_folder(context.runtime.store), model, WaitForDigest::Yes) !=
      InstallCheck::Installed) {
    return fail(std::string(kNotesModelMissingText));
  }
  mark_model_in_use(InferenceSide::Text);
  // Nothing but the cancel flag stops a notes run: the quit sequence raises it.
  static const std::atomic<bool> never_stopped{false};
  MURMLET_TRY_VOID(wait_for_local_text_model("notes", model, "meeting notes", kNotesModelWaitSeconds, *cancel,
                                             never_stopped, context.services.clock, context.services.admit));
  // If a section throws, this failure is still in place, so the bookkeeping does not record the
  // model as started.
  Result<std::string> outcome = fail(std::string(kNotesCancelledText));
  try {
    outcome = notes_of_sections(context, sections, system_prompt, true, cancel);
  } catch (...) {
    // Local inference is handed back even when a section unwinds.
    finish_local_notes_inference(outcome, model, context.services);
    throw;
  }
  finish_local_notes_inference(outcome, model, context.services);
  return outcome;
}

Result<MeetingDetail> generate_notes_task(Runtime& runtime, const shell::EventSink& events, std::string_view id,
                                          NotesPreset preset, std::string_view instructions, NotesServices services) {
  // A failure here returns at once: no busy token is taken yet and no state is published.
  const NotesModelChoice choice = MURMLET_TRY(load_settings_and_ai_settings(runtime.store));
  // Declared outside the lambda so that the token outlasts it and is dropped at a chosen point
  // below.
  std::optional<BusyToken> busy;
  // The lambda gives the early returns inside it a place to land, so the reset and the publishing
  // after it still run.
  Result<MeetingDetail> result = [&]() -> Result<MeetingDetail> {
    busy.emplace(MURMLET_TRY(begin_busy_work(BusyKind::AiWork)));
    if (instructions.size() > kNotesInstructionsMaxBytes || has_nul(instructions)) {
      return fail("Note instructions are limited to 16 KiB.");
    }
    const MeetingRecord record = MURMLET_TRY(load_meeting_record(runtime.meetings, id));
    // Tested before the operation begins, so a meeting without a transcript is not put into the
    // processing status.
    if (is_unicode_blank(record.detail.transcript)) return fail(std::string(kNotesTranscriptMissingText));

    BegunMeetingOperation begun =
        MURMLET_TRY(begin_meeting_operation(runtime.meetings, id, meeting_status::kProcessingNotes));
    // Settings that cannot be loaded do not stop the run; it goes on with the resource settings
    // already in force.
    if (Result<Settings> settings = load_settings(runtime.store)) apply_resource_settings(*settings);
    const NotesContext context{
        .runtime = runtime,
        .events = events,
        .choice = choice,
        .preset = preset,
        .services = with_real_services(std::move(services)),
    };
    // Kept as a Result and not unwrapped: a failure must also reach finish_meeting_operation, or
    // the operation begun above would stay open.
    Result<std::string> notes =
        generate_meeting_notes(context, begun.record.detail.transcript, instructions, begun.cancel);
    MeetingRecord finished = MURMLET_TRY(
        finish_meeting_operation(runtime.meetings, id, begun.cancel, std::move(notes), ModelTextKind::Notes));
    return std::move(finished.detail);
  }();
  // Dropped before publishing, so the state sent out is built after this work has ended.
  busy.reset();
  publish_app_state(snapshot_sources(runtime), events);
  return result;
}

}  // namespace murmlet
