// The process started with --granite-worker: it serves one owner over its standard input and
// output and runs Granite through the transcribe library, bound symbol by symbol.
#include "recognition/granite_worker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "base/text_utf8.h"
#include "base/threads.h"
#include "install/granite_model.h"
#include "install/model_catalog.h"
#include "models/model_folders.h"
#include "models/model_pins.h"
#include "platform/native_library.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "recognition/engines/verified_native_library.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Answers framed requests one at a time: a Load checks the model files, opens the pinned library
// and builds a model and session, and each later Transcribe runs samples through that same
// session. The loaded state lives in the request loop and is handed to each transcription, so a
// Transcribe before a successful Load is refused. A second thread watches the owner process and
// ends this one when the owner goes, even in the middle of a native call. An error is sent as a
// reply and then ends the worker, while a section too long for the model counts as an ordinary
// answer.
constexpr std::string_view kGraniteModelFileName = "granite-speech-4.1-2b-nar-Q8_0.gguf";
constexpr std::string_view kMacLibraryFileName = "libtranscribe.dylib";
// Used twice: to ask whether the backend is available, and as the backend written into the model
// load record.
constexpr std::int32_t kMetalBackend = 2;
constexpr int kDeviceScanLimit = 64;
constexpr int kStatusInputTooLong = 17;
constexpr int kStatusIncomplete = 18;

// Structure identifier, size and alignment the worker was built against.
struct AbiRow {
  std::int32_t id;
  std::size_t size;
  std::size_t align;
};
// load_granite compares each row with what the opened library reports and refuses the library on
// any difference, because the records below are plain bytes written at fixed offsets. A changed
// layout would put values in the wrong fields without an error.
constexpr std::array<AbiRow, 4> kAbiTable = {{{0, 24, 8}, {1, 24, 8}, {2, 104, 8}, {13, 64, 8}}};

// The records the library fills; their sizes are the ABI table's.
using ModelLoadParams = std::array<unsigned char, 24>;
using SessionParams = std::array<unsigned char, 24>;
using RunParams = std::array<unsigned char, 104>;
using DeviceInfo = std::array<unsigned char, 64>;

// Copies the bytes instead of casting the pointer, since the record is a byte array and holds no
// object of type T. The offset is not checked: offset plus the size of T must stay within the
// record. An 8-byte pointer at offset 16 ends exactly at the 24 bytes of ModelLoadParams.
template <class Record, class T>
void put_field(Record& record, std::size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// The counterpart of put_field, with the same unchecked offset. T cannot be deduced and must be
// named by the caller, as in get_field<const char*>(info, 8).
template <class T, class Record>
T get_field(const Record& record, std::size_t offset) {
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// The transcribe library's C interface, as the worker calls it.
struct TranscribeCalls {
  const char* (*version)() = nullptr;
  const char* (*version_commit)() = nullptr;
  std::size_t (*abi_struct_size)(std::int32_t) = nullptr;
  std::size_t (*abi_struct_align)(std::int32_t) = nullptr;
  std::int32_t (*init_backends)(const char*) = nullptr;
  bool (*backend_available)(std::int32_t) = nullptr;
  std::int32_t (*device_count)() = nullptr;
  void* (*device_get)(std::int32_t) = nullptr;
  void (*device_info_init)(void*) = nullptr;
  std::int32_t (*device_get_info)(void*, void*) = nullptr;
  void (*model_load_params_init)(void*) = nullptr;
  std::int32_t (*model_load_file)(const char*, const void*, void**) = nullptr;
  void (*session_params_init)(void*) = nullptr;
  std::int32_t (*session_init)(void*, const void*, void**) = nullptr;
  const char* (*model_backend)(const void*) = nullptr;
  void (*model_free)(void*) = nullptr;
  void (*session_free)(void*) = nullptr;
  void (*run_params_init)(void*) = nullptr;
  std::int32_t (*run)(void*, const float*, std::size_t, const void*) = nullptr;
  const char* (*full_text)(const void*) = nullptr;
  bool (*was_truncated)(const void*) = nullptr;
};

using platform::take_symbol;

// The library with its model and session; released session first, then model, then library.
struct LoadedGranite {
  platform::NativeLibrary library;
  TranscribeCalls calls;
  void* model = nullptr;
  void* session = nullptr;
  std::string backend;

  LoadedGranite() = default;
  LoadedGranite(const LoadedGranite&) = delete;
  LoadedGranite& operator=(const LoadedGranite&) = delete;
  // Also runs when load_granite gives up halfway, so each pointer is tested first. The free
  // functions are code inside the library, which is why the library is closed only after both
  // calls.
  ~LoadedGranite() {
    if (session != nullptr) calls.session_free(session);
    if (model != nullptr) calls.model_free(model);
    library.handle.reset();
  }
};

// Zero is the only success. Of the two codes with their own sentence, transcribe takes the
// too-long one out before calling this, because there it is a reply and not a failure.
Result<void> native_status(std::int32_t code, std::string_view label) {
  if (code == 0) return ok();
  if (code == kStatusInputTooLong) return fail("Granite input too long for the model context; use a shorter section.");
  if (code == kStatusIncomplete) return fail("Granite returned an incomplete transcript.");
  return fail(fmt::format("Granite {} failed (native status {}).", label, code));
}

Result<std::string> library_text(const char* text) {
  if (text == nullptr) return fail("Granite returned a missing string.");
  // Looks one byte past the limit, so that a text of exactly 65,536 bytes passes and a longer one
  // gives 65,537 and is refused, without reading on through a string that may have no end.
  const std::size_t length = ::strnlen(text, kGraniteMaxTextBytes + 1);
  if (length > kGraniteMaxTextBytes) return fail("Granite returned too much text.");
  std::string value(text, length);
  if (!is_valid_utf8(value)) return fail("Granite returned invalid UTF-8.");
  return value;
}

// The result is handed to the C interface as a NUL-terminated string, so a path with a NUL inside
// would be cut short there and name something else.
Result<std::string> native_path(const fs::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return fail("Granite paths must be valid Unicode.");
  if (bytes.find('\0') != std::string::npos) return fail("Invalid Granite path.");
  return bytes;
}

// The pin of the library file: the package file of that name.
std::optional<FilePin> granite_library_pin(const fs::path& package_folder, const fs::path& library) {
  for (const ExpectedFile& file : granite_package_files(granite_package_items())) {
    if (package_folder / file.name == library) return FilePin{file.size_bytes, file.sha256};
  }
  return std::nullopt;
}

// Fills `into` in the order of `names` and stops at the first missing symbol, which the failure
// names. `into` must be at least as long as `names`.
Result<void> bind_calls(const platform::NativeLibrary& library, std::span<const std::string_view> names,
                        std::span<void*> into) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto address = platform::bind_required_native_symbol(library, names[i]);
    if (!address) return fail(fmt::format("Granite runtime is missing {}.", names[i]));
    into[i] = *address;
  }
  return ok();
}

Result<void> check_release(const TranscribeCalls& calls) {
  std::string version = MURMLET_TRY(library_text(calls.version()));
  std::string commit = MURMLET_TRY(library_text(calls.version_commit()));
  // The library may report a shortened commit: 7 to 40 characters that begin the pinned one, so
  // "9c41e07" matches and "9c41e0" does not. Without the lower bound an empty commit would match
  // too, being a prefix of every string.
  const bool commit_matches =
      commit.size() >= 7 && commit.size() <= kGraniteRuntimeCommit.size() && kGraniteRuntimeCommit.starts_with(commit);
  if (version != kGraniteRuntimeVersion || !commit_matches) {
    return fail("Granite runtime version does not match the pinned release.");
  }
  return ok();
}

// The first of at most 64 devices whose name is the Metal device's.
Result<void*> choose_metal_device(const TranscribeCalls& calls) {
  // A negative count becomes 0, which skips the loop and ends in the GPU failure below.
  const int count = std::clamp<int>(calls.device_count(), 0, kDeviceScanLimit);
  for (int index = 0; index < count; ++index) {
    void* device = calls.device_get(index);
    if (device == nullptr) continue;
    alignas(8) DeviceInfo info{};
    calls.device_info_init(info.data());
    // A missing device is skipped, but a failed query or an unreadable name ends the whole search,
    // even if a later device would have matched.
    MURMLET_TRY_VOID(native_status(calls.device_get_info(device, info.data()), "device query"));
    std::string name = MURMLET_TRY(library_text(get_field<const char*>(info, 8)));
    if (granite_metal_device_name(name)) return device;
  }
  return fail("Granite cannot use the GPU selected by the memory budget.");
}

// Works from the outside in: files, library, release, ABI, remaining symbols, backend, device,
// model, session. Each step relies on the ones before it, so the order matters. Any early return
// drops `loaded`, which frees whatever was built so far.
Result<std::unique_ptr<LoadedGranite>> load_granite(std::string_view payload) {
  const fs::path root = MURMLET_TRY(read_granite_model_selection(payload));
  const fs::path model_folder = granite_model_dir(root);
  MURMLET_TRY_VOID(resolve_model_path(root, model_folder));
  // The file check wants a cancel flag, but a request in this process has none; the application
  // abandons a worker by killing it.
  const std::atomic<bool> never_cancelled{false};
  MURMLET_TRY_VOID(check_granite_model_files(root, model_folder, never_cancelled));

  std::error_code error;
  const fs::path runtime_folder = fs::canonical(granite_runtime_dir(root), error);
  if (error) return fail("Cannot resolve Granite runtime.");
  const fs::path model_file = fs::canonical(model_folder / kGraniteModelFileName, error);
  if (error) return fail("Cannot resolve Granite model.");
  const std::string runtime_text = MURMLET_TRY(native_path(runtime_folder));
  const std::string model_text = MURMLET_TRY(native_path(model_file));

  // The library is the package's pinned file, checked again right before it is opened.
  const fs::path library_path = runtime_folder / platform::native_library_file_name(kMacLibraryFileName);
  // The pin is found by comparing whole paths. The library path is built on a canonical folder, so
  // the package folder must be canonical as well, or a symbolic link in the models path would keep
  // the two from matching.
  auto canonical_package = fs::canonical(model_folder, error);
  if (error) return fail("Cannot load the Granite runtime and its GPU dependencies.");
  auto library = open_verified_native_library(root, library_path, granite_library_pin(canonical_package, library_path));
  if (!library) return fail("Cannot load the Granite runtime and its GPU dependencies.");

  auto loaded = std::make_unique<LoadedGranite>();
  loaded->library = std::move(*library);
  TranscribeCalls& calls = loaded->calls;
  const auto& names = platform::kTranscribeSymbols;
  {
    std::array<void*, 2> at{};
    // Symbols are taken by position in kTranscribeSymbols: 0 and 1 here, 2 and 3 for the ABI
    // queries, 4 to 20 for the rest. Reordering that table without changing these assignments
    // would bind a function to the wrong signature, which no check here would notice.
    MURMLET_TRY_VOID(bind_calls(loaded->library, std::span(names).subspan(0, 2), at));
    take_symbol(calls.version, at[0]);
    take_symbol(calls.version_commit, at[1]);
  }
  MURMLET_TRY_VOID(check_release(calls));
  {
    std::array<void*, 2> at{};
    MURMLET_TRY_VOID(bind_calls(loaded->library, std::span(names).subspan(2, 2), at));
    take_symbol(calls.abi_struct_size, at[0]);
    take_symbol(calls.abi_struct_align, at[1]);
  }
  for (const AbiRow& row : kAbiTable) {
    if (calls.abi_struct_size(row.id) != row.size || calls.abi_struct_align(row.id) != row.align) {
      return fail("Granite runtime C ABI does not match this application.");
    }
  }
  {
    std::array<void*, 17> at{};
    MURMLET_TRY_VOID(bind_calls(loaded->library, std::span(names).subspan(4, 17), at));
    take_symbol(calls.init_backends, at[0]);
    take_symbol(calls.backend_available, at[1]);
    take_symbol(calls.device_count, at[2]);
    take_symbol(calls.device_get, at[3]);
    take_symbol(calls.device_info_init, at[4]);
    take_symbol(calls.device_get_info, at[5]);
    take_symbol(calls.model_load_params_init, at[6]);
    take_symbol(calls.model_load_file, at[7]);
    take_symbol(calls.session_params_init, at[8]);
    take_symbol(calls.session_init, at[9]);
    take_symbol(calls.model_backend, at[10]);
    take_symbol(calls.model_free, at[11]);
    take_symbol(calls.session_free, at[12]);
    take_symbol(calls.run_params_init, at[13]);
    take_symbol(calls.run, at[14]);
    take_symbol(calls.full_text, at[15]);
    take_symbol(calls.was_truncated, at[16]);
  }
  if (calls.init_backends(runtime_text.c_str()) != 0 || !calls.backend_available(kMetalBackend)) {
    return fail("Granite requires a working GPU backend.");
  }
  alignas(8) ModelLoadParams load_params{};
  calls.model_load_params_init(load_params.data());
  // Written after the library's init call, which would otherwise be free to overwrite it.
  put_field<ModelLoadParams, std::int32_t>(load_params, 8, kMetalBackend);
  void* device = MURMLET_TRY(choose_metal_device(calls));
  put_field<ModelLoadParams, void*>(load_params, 16, device);
  // The library writes the model straight into `loaded`, so every later failure in this function
  // still frees it. The session is stored the same way.
  MURMLET_TRY_VOID(
      native_status(calls.model_load_file(model_text.c_str(), load_params.data(), &loaded->model), "model load"));
  if (loaded->model == nullptr) return fail("Granite returned no model.");
  // Asks the loaded model which backend it really uses, because requesting the Metal device does
  // not prove that the model ended up on it.
  std::string backend = MURMLET_TRY(library_text(calls.model_backend(loaded->model)));
  if (!granite_metal_device_name(backend)) return fail("Granite did not load the required GPU backend.");
  alignas(8) SessionParams session_params{};
  calls.session_params_init(session_params.data());
  put_field<SessionParams, std::int32_t>(session_params, 8, 6);
  MURMLET_TRY_VOID(
      native_status(calls.session_init(loaded->model, session_params.data(), &loaded->session), "session load"));
  if (loaded->session == nullptr) return fail("Granite returned no session.");
  loaded->backend = std::move(backend);
  return loaded;
}

// The caller has already made sure that the payload is not empty and is a multiple of 4 bytes; the
// values themselves are checked here, before the library sees them.
Result<GraniteReply> transcribe(LoadedGranite& loaded, std::string_view payload) {
  const std::vector<float> samples = granite_audio_samples(payload);
  MURMLET_TRY_VOID(check_granite_section(samples));
  const TranscribeCalls& calls = loaded.calls;
  alignas(8) RunParams run_params{};
  calls.run_params_init(run_params.data());
  put_field<RunParams, std::int32_t>(run_params, 12, 0);
  const std::int32_t status = calls.run(loaded.session, samples.data(), samples.size(), run_params.data());
  // Returned as a success, so the request loop sends it and keeps the model loaded, and the
  // application can go on with shorter pieces.
  if (status == kStatusInputTooLong) return GraniteInputTooLong{};
  MURMLET_TRY_VOID(native_status(status, "transcription"));
  // Truncation is asked for separately even after a zero status, so that a cut transcript is
  // refused and not passed on as complete.
  if (calls.was_truncated(loaded.session)) return fail("Granite returned an incomplete transcript.");
  std::string text = MURMLET_TRY(library_text(calls.full_text(loaded.session)));
  if (text.size() > kGraniteMaxTextBytes || text.find('\0') != std::string::npos) {
    return fail("Granite returned invalid transcript text.");
  }
  return GraniteText{.text = std::move(text)};
}

// Waits for the owner's exit and ends the process at once; a byte on (or the close of) `stop`
// ends the wait instead, when the worker returns by itself.
struct OwnerWatch {
  std::thread thread;
  platform::UniqueFd stop;
  ~OwnerWatch() {
    // Closing this end makes the thread's end of the socket pair readable and wakes it. It must
    // come before the join, which would otherwise wait until the owner exits.
    stop = platform::UniqueFd();
    join_unless_current(thread);
  }
};

Result<void> watch_owner(pid_t owner, OwnerWatch& watch) {
  auto exit_descriptor = platform::open_process_exit_descriptor(owner);
  if (!exit_descriptor) {
    if (exit_descriptor.error().code == ESRCH) return fail("Granite worker owner has exited.");
    return fail("Cannot watch Granite worker owner.");
  }
  // The owner may have gone between the first look and the descriptor.
  if (platform::parent_process_id() != owner) return fail("Granite worker owner has exited.");
  auto pair = platform::make_socket_pair();
  if (!pair) return fail("Cannot watch Granite worker owner.");
  auto thread = spawn_named_thread(
      "granite-owner-watch", [exit_fd = std::move(*exit_descriptor), stop_fd = std::move(pair->second)]() {
        const int descriptors[] = {exit_fd.fd, stop_fd.fd};
        (void)platform::wait_until_any_readable(descriptors);
        // Either descriptor may have ended the wait, so the exit descriptor is looked at again
        // without waiting. If both are ready, the owner's exit wins.
        auto owner_gone = platform::wait_until_readable(exit_fd, std::chrono::milliseconds(0));
        if (owner_gone && *owner_gone) platform::end_process_now(1);
      });
  if (!thread) return fail("Cannot watch Granite worker owner.");
  watch.thread = std::move(*thread);
  watch.stop = std::move(pair->first);
  return ok();
}

}  // namespace

// "+512" gives 512. An empty text, "+", "++5", "-5", "12a", "1" and 4294967296, which overflows 32
// bits, are all refused with the same sentence.
Result<std::uint32_t> parse_granite_owner(std::optional<std::string_view> text, std::uint32_t self) {
  const std::string missing = "Missing Granite worker owner.";
  if (!text || !is_valid_utf8(*text)) return fail(missing);
  std::string_view digits = *text;
  // std::from_chars does not accept a leading plus, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail(missing);
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(missing);
  }
  std::uint32_t owner = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
  if (error != std::errc() || end != digits.data() + digits.size()) return fail(missing);
  if (owner < 2 || owner == self) return fail(missing);
  return owner;
}

Result<void> run_granite_worker() {
  const char* owner_text = std::getenv(kGraniteOwnerVariable.data());
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  auto owner = parse_granite_owner(owner_text ? std::optional<std::string_view>(owner_text) : std::nullopt, self);
  // Comes after the parsing, because `owner_text` points into the environment, and before the
  // error check, so the variable is removed even when its value was bad.
  platform::remove_environment_variable(kGraniteOwnerVariable.data());
  if (!owner) return std::unexpected(owner.error());
  // The range test comes first because a larger value would turn negative in pid_t; 4294967295
  // would become -1. The worker must also be a direct child of the owner it was given.
  if (*owner > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) ||
      platform::parent_process_id() != static_cast<pid_t>(*owner)) {
    return fail("Granite worker owner has exited.");
  }
  // Declared before `loaded`, so it is destroyed after it: the owner is still watched while the
  // session and model are being freed.
  OwnerWatch watch;
  MURMLET_TRY_VOID(watch_owner(static_cast<pid_t>(*owner), watch));

  // Keeps the real output pipe under another descriptor before standard output is redirected. In
  // the reverse order this copy would lead to standard error and the replies would be lost.
  auto protocol = platform::duplicate_descriptor_from(platform::kStandardOutput, 3);
  if (!protocol) return fail("Cannot retain Granite protocol pipe.");
  // Whatever the library or its back ends print goes to standard error, never into the replies.
  if (!platform::copy_descriptor_onto(platform::kStandardError, platform::kStandardOutput)) {
    return fail("Cannot isolate Granite native output.");
  }
  if (!platform::write_all_to_pipe(*protocol, kGraniteHandshake)) return fail("Cannot start Granite protocol.");

  std::unique_ptr<LoadedGranite> loaded;
  std::uint64_t expected_sequence = 0;
  for (;;) {
    auto frame = read_pipe_frame(platform::kStandardInput, kGraniteRequestLimits);
    if (!frame) return fail("Granite input pipe closed or malformed.");
    // Stops before the increment below could wrap the counter to 0.
    if (expected_sequence == std::numeric_limits<std::uint64_t>::max()) {
      return fail("Granite request sequence exhausted.");
    }
    std::optional<GraniteRequestHeader> header = read_granite_request_header(*frame);
    // Raised before the comparison, so the first request must carry 1. After requests 1 and 2 only
    // 3 is accepted; a repeated or skipped number ends the worker without a reply, as does a frame
    // too short for its header.
    ++expected_sequence;
    if (!header || header->version != kGraniteProtocolVersion || header->sequence != expected_sequence) {
      return fail("Invalid Granite request sequence or version.");
    }

    // Stays in place unless a branch below replaces it, and so answers an unknown operation, an
    // oversized or second Load, and a Transcribe with no model loaded.
    Result<GraniteReply> outcome = fail("Invalid Granite worker operation.");
    if (header->operation == static_cast<std::uint8_t>(GraniteOperation::Load)) {
      if (header->payload.size() <= kGraniteMaxLoadPayloadBytes && !loaded) {
        auto load = load_granite(header->payload);
        if (load) {
          loaded = std::move(*load);
          outcome = GraniteReady{.backend = loaded->backend};
        } else {
          outcome = std::unexpected(load.error());
        }
      }
    } else if (header->operation == static_cast<std::uint8_t>(GraniteOperation::Transcribe) && loaded) {
      const std::size_t bytes = header->payload.size();
      // A sample takes 4 bytes, so the upper limit of 3,840,000 bytes is 960,000 samples.
      if (bytes == 0 || bytes > kGraniteMaxAudioBytes || bytes % 4 != 0) {
        outcome = fail("Invalid Granite audio frame size.");
      } else {
        outcome = transcribe(*loaded, header->payload);
      }
    }

    GraniteResponse response{.sequence = header->sequence};
    if (outcome) {
      response.result = std::move(*outcome);
    } else {
      response.result = std::unexpected(outcome.error().message);
    }
    std::string reply;
    if (!write_granite_response_json(response, reply)) return fail("Cannot encode Granite response.");
    if (!write_pipe_frame(protocol->fd, reply, kGraniteReplyLimits)) return fail("Granite output pipe closed.");
    // Checked only after the reply is written, so that the application receives the actual
    // sentence before the pipe closes.
    if (!outcome) return fail("Granite request failed.");
  }
}

}  // namespace murmlet
