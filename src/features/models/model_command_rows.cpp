// The model library, install and licence commands, as both doors reach them.
#include "app/runtime.h"
#include "commands/command_table.h"
#include "features/models/consent_commands.h"
#include "features/models/consent_installs.h"
#include "features/models/library_commands.h"
#include "features/models/model_commands.h"
#include "features/models/removal_commands.h"
#include "install/download_consent.h"
#include "install/model_library.h"
#include "models/model_licenses.h"

namespace murmlet {

namespace {

// Shared by the four commands that answer with the whole library, so the front end and the socket
// get the same record from each of them.
CommandOutput library_output(const ModelLibrary& library) {
  return RecordOutput{model_library_record(library), kModelLibraryUnwritableMessage};
}

// The bodies here dereference the context's runtime without a check, so a row whose body does so
// must be declared with TakesRuntime::Yes.
Result<ModelLibrary> get_model_library_body(const CommandContext& context) {
  return get_model_library(*context.runtime);
}

// A busy application, a missing consent or a failed start comes back as the error, and then no
// library is answered.
Result<ModelLibrary> start_model_install_body(const CommandContext& context, const std::string& id) {
  return start_model_install(*context.runtime, id);
}

// The answer can still show the model as downloading, because the install thread only sees the
// cancel flag at its next read.
Result<ModelLibrary> cancel_model_install_body(const CommandContext& context, const std::string& id) {
  return cancel_model_install(*context.runtime, id);
}

// The flag is handed on as it came; nothing is asked or checked here when it is false.
Result<ModelLibrary> remove_model_body(const CommandContext& context, const std::string& id, bool confirmed) {
  return remove_model(*context.runtime, id, confirmed);
}

// This build only ever refuses these installs, after the gates (see consent_installs.h).
Result<void> install_asr_model_body(const CommandContext& context, const std::string& id) {
  // The callee returns a bare error, not a result, so it has to be wrapped as the failed side;
  // this command has no successful answer.
  return std::unexpected(consent_install_asr_model(*context.runtime, id));
}

// Wrapped in the same way as the speech install: the error is the answer, whichever gate or final
// refusal it came from.
Result<void> install_text_model_body(const CommandContext& context, const std::string& id) {
  return std::unexpected(consent_install_text_model(*context.runtime, id));
}

// Answers whole licence groups, which the row turns into a list with one JSON object per group.
Result<std::vector<LicenseGroup>> get_download_requirements_body(const CommandContext& context,
                                                                 const std::vector<std::string>& ids) {
  return get_download_requirements(*context.runtime, ids);
}

// Besides the runtime this needs the context's event sink, because the new snapshot is published
// as well as answered.
Result<AppState> acknowledge_download_terms_body(const CommandContext& context,
                                                 const std::vector<Acknowledgment>& acknowledgments) {
  return acknowledge_download_terms(*context.runtime, context.events, acknowledgments);
}

// The context is left unnamed because its row is declared with TakesRuntime::No; a body that
// starts to use the runtime needs the row changed too.
Result<void> open_download_license_body(const CommandContext&, const std::string& group, std::uint64_t index) {
  return open_download_license(group, index);
}

Result<void> open_model_license_body(const CommandContext&, const std::string& id) { return open_model_license(id); }

// The runtime serves only to find the models folder; an absent id is passed on as absent, not
// replaced by a default.
Result<void> open_punctuation_model_page_body(const CommandContext& context, const std::optional<std::string>& id) {
  return open_punctuation_model_page(models_folder(context.runtime->store), id);
}

}  // namespace

// Each row ties a command name to its argument decoders, its body and its output. The decoders
// stand in the order of the body's parameters, as in remove_model with id and then confirmed, and
// socket_args repeats those names. Every row runs on the blocking pool, since bodies wait for
// locks and read files. The last three rows carry no socket entry and belong to the front end
// alone.
std::vector<CommandRow> model_command_rows() {
  // The two numberings run separately, so one cannot be derived from the other: remove_model has
  // 33 and 64, install_asr_model 34 and 67, get_download_requirements 36 and 65. The two consent
  // installs also go by a different name on the socket.
  return {
      command_row<RunsOn::BlockingPool>("get_model_library", TakesRuntime::Yes, no_arguments(), get_model_library_body,
                                        library_output, {.front_end = 30, .socket = 61}),
      command_row<RunsOn::BlockingPool>("start_model_install", TakesRuntime::Yes, arguments(text("id")),
                                        start_model_install_body, library_output,
                                        {.front_end = 31, .socket = 62, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>("cancel_model_install", TakesRuntime::Yes, arguments(text("id")),
                                        cancel_model_install_body, library_output,
                                        {.front_end = 32, .socket = 63, .socket_args = "id"}),
      command_row<RunsOn::BlockingPool>("remove_model", TakesRuntime::Yes, arguments(text("id"), flag("confirmed")),
                                        remove_model_body, library_output,
                                        {.front_end = 33, .socket = 64, .socket_args = "id, confirmed"}),
      command_row<RunsOn::BlockingPool>(
          "install_asr_model", TakesRuntime::Yes, arguments(text("id")), install_asr_model_body, no_result,
          {.front_end = 34, .socket = 67, .socket_args = "id", .socket_name = "consent_install_asr_model"}),
      command_row<RunsOn::BlockingPool>(
          "install_text_model", TakesRuntime::Yes, arguments(text("id")), install_text_model_body, no_result,
          {.front_end = 35, .socket = 68, .socket_args = "id", .socket_name = "consent_install_text_model"}),
      command_row<RunsOn::BlockingPool>("get_download_requirements", TakesRuntime::Yes, arguments(texts("ids")),
                                        get_download_requirements_body, list_output(license_group_json),
                                        {.front_end = 36, .socket = 65, .socket_args = "ids"}),
      command_row<RunsOn::BlockingPool>("acknowledge_download_terms", TakesRuntime::Yes,
                                        arguments(required("acknowledgments", json::array_of(decode_acknowledgment))),
                                        acknowledge_download_terms_body, snapshot_output,
                                        {.front_end = 37, .socket = 66, .socket_args = "acknowledgments"}),
      command_row<RunsOn::BlockingPool>("open_download_license", TakesRuntime::No,
                                        arguments(text("group"), unsigned_integer("index")), open_download_license_body,
                                        no_result, {.front_end = 38}),
      command_row<RunsOn::BlockingPool>("open_model_license", TakesRuntime::No, arguments(text("id")),
                                        open_model_license_body, no_result, {.front_end = 39}),
      command_row<RunsOn::BlockingPool>("open_punctuation_model_page", TakesRuntime::Yes,
                                        arguments(optional_text("id")), open_punctuation_model_page_body, no_result,
                                        {.front_end = 40}),
  };
}

}  // namespace murmlet
