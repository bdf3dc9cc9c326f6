#pragma once
// The Granite speech worker: a copy of the application started with --granite-worker that runs
// the Granite model through the transcribe library, and the application's side of it.
//
// Wire format, little-endian throughout. The worker first writes the 8-byte handshake. A request
// is a 4-byte length L (1 to 3,840,013) and L bytes: version (4 bytes, 1), sequence (8 bytes, 1
// for the first request, then one more each time), operation (1 byte) and the payload. Load (1)
// carries the model selection {"source":"Installed","root":<models folder>} (at most 32,768
// bytes); Transcribe (2) carries 1 to 960,000 finite 32-bit float samples of 16 kHz mono audio.
// A reply is a 4-byte length (1 to 394,240) and a JSON body, one GraniteResponse: compact,
// members in the order version, sequence, result; the result holds exactly one of "Ok" (a
// GraniteReply with "kind" first) and "Err" (the failure sentence).
//
// Also the host that transcribes a saved WAV track: through a Granite worker for the Granite
// model, cut into sections at speech pauses (recognition/granite_sectioning.h), and through a
// recognition stream for every other.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/child_process.h"
#include "recognition/recognizer.h"
#include "recognition/shared/recognition_result.h"
#include "workers/worker_channel.h"

namespace murmlet {

inline constexpr std::uint32_t kGraniteProtocolVersion = 1;
// Names the protocol and its version; the same in the worker and the application.
inline constexpr std::string_view kGraniteHandshake = "MGRANIT1";
inline constexpr std::size_t kGraniteFrameHeaderBytes = 13;
inline constexpr std::size_t kGraniteMaxAudioBytes = 3'840'000;
inline constexpr std::size_t kGraniteMaxFrameBytes = kGraniteFrameHeaderBytes + kGraniteMaxAudioBytes;
inline constexpr std::size_t kGraniteMaxSamples = 960'000;
inline constexpr std::size_t kGraniteMaxLoadPayloadBytes = 32'768;
inline constexpr std::size_t kGraniteMaxReplyBytes = 394'240;
inline constexpr std::size_t kGraniteMaxTextBytes = 65'536;
// The caps of the length-prefixed frames; the 13-byte header stays inside a request's body.
inline constexpr FrameLimits kGraniteRequestLimits{.max_body_bytes = kGraniteMaxFrameBytes};
inline constexpr FrameLimits kGraniteReplyLimits{.max_body_bytes = kGraniteMaxReplyBytes};

// The transcribe library release the worker accepts.
inline constexpr std::string_view kGraniteRuntimeVersion = "0.3.1";
inline constexpr std::string_view kGraniteRuntimeCommit = "9c41e07b2d5fa8316e0c4b7d92a1f53e8b06c7d4";

inline constexpr std::string_view kGraniteOwnerVariable = "MURMLET_GRANITE_OWNER";
inline constexpr std::string_view kGraniteWorkerArgument = "--granite-worker";

enum class GraniteOperation : std::uint8_t { Load = 1, Transcribe = 2 };

// The model is loaded; `backend` names the device the runtime reports for it.
struct GraniteReady {
  std::string backend;
  bool operator==(const GraniteReady&) const = default;
};
// The transcript of one section: at most 65,536 bytes, without NUL characters, maybe empty.
struct GraniteText {
  std::string text;
  bool operator==(const GraniteText&) const = default;
};
// The section does not fit the model's context; the worker stays loaded.
struct GraniteInputTooLong {
  bool operator==(const GraniteInputTooLong&) const = default;
};

using GraniteReply = std::variant<GraniteReady, GraniteText, GraniteInputTooLong>;

struct GraniteResponse {
  std::uint32_t version = kGraniteProtocolVersion;
  std::uint64_t sequence = 0;                       // that of the request answered
  std::expected<GraniteReply, std::string> result;  // the error: one sentence for the user
  bool operator==(const GraniteResponse&) const = default;
};

// ---- Wire format ---------------------------------------------------------------------------

// Appends the JSON body of `response` to `out`. False, with `out` as it was, when a text is not
// UTF-8: the worker's "Cannot encode Granite response.".
bool write_granite_response_json(const GraniteResponse& response, std::string& out);

// The strict reader of a reply body: exactly the envelope's three keys, none twice, one of Ok
// and Err, a known kind with exactly its keys, nothing but white space after the envelope.
// "Granite worker returned an invalid response." otherwise.
Result<GraniteResponse> read_granite_response(std::string_view body);

// The header and payload of one request, without the length in front.
std::string build_granite_frame(std::uint64_t sequence, GraniteOperation operation, std::string_view payload);

struct GraniteRequestHeader {
  std::uint32_t version = 0;
  std::uint64_t sequence = 0;
  std::uint8_t operation = 0;
  std::string_view payload;  // into the frame
};
// Nothing for a frame shorter than its 13-byte header.
std::optional<GraniteRequestHeader> read_granite_request_header(std::string_view frame);

// The samples' little-endian bytes in order, and back (the size a multiple of 4).
std::string granite_audio_payload(std::span<const float> samples);
std::vector<float> granite_audio_samples(std::string_view payload);

// 1 to 960,000 samples, every one finite.
Result<void> check_granite_section(std::span<const float> samples);

// The Load payload for `models_root`: "Cannot encode Granite model path." for a path that is not
// UTF-8, "Granite model path is too long." past 32,768 bytes.
Result<std::string> granite_model_selection_json(const std::filesystem::path& models_root);
// The models folder a Load payload names; "Invalid Granite model request." otherwise.
Result<std::filesystem::path> read_granite_model_selection(std::string_view payload);

// True for exactly 4 bytes equal to "MTL0" with ASCII letters in any case.
bool granite_metal_device_name(std::string_view name);

// "<models root>/optional/granite-speech-4.1-2b-nar-q8/runtime".
std::filesystem::path granite_runtime_dir(const std::filesystem::path& models_root);

// ---- The worker process --------------------------------------------------------------------

// The owner named by MURMLET_GRANITE_OWNER: decimal, an optional leading "+", at least 2, not
// `self`; "Missing Granite worker owner." otherwise (also when absent).
Result<std::uint32_t> parse_granite_owner(std::optional<std::string_view> text, std::uint32_t self);

// The whole worker: owner watch, handshake, then requests until one fails or the input ends.
// Returns only with a failure sentence, which the process entry prints on standard error.
Result<void> run_granite_worker();

// ---- The application's side ----------------------------------------------------------------

// What the granite-ipc thread hands back per request.
using GraniteChannelMessage = std::expected<GraniteResponse, std::string>;

// A running worker. Every failed request stops it for good; dropping it stops it too.
struct GraniteWorker {
  std::optional<Receiver<GraniteChannelMessage>> replies;
  std::optional<Sender<std::string>> requests;  // gone once stopped
  platform::ChildProcess child;                 // its pipes belong to the granite-ipc thread
  std::thread ipc_thread;
  std::uint64_t sequence = 0;  // of the last request sent
  bool stopped = false;
  Clock clock = system_clock();  // of every deadline and wait

  GraniteWorker() = default;
  GraniteWorker(GraniteWorker&&) noexcept = default;
  GraniteWorker& operator=(GraniteWorker&&) noexcept;
  GraniteWorker(const GraniteWorker&) = delete;
  GraniteWorker& operator=(const GraniteWorker&) = delete;
  ~GraniteWorker();
};

inline constexpr std::uint64_t kGraniteLoadLimitSeconds = 180;
inline constexpr std::uint64_t kGraniteTranscribeLimitSeconds = 120;

// What a launch may be given in place of the defaults.
struct GraniteLaunchOptions {
  std::optional<std::filesystem::path> executable;  // this program when unset
  std::uint64_t load_limit_seconds = kGraniteLoadLimitSeconds;
  Clock clock = system_clock();
};

// Starts a worker for `models_folder` and loads Granite in it; it must report the Metal device.
Result<GraniteWorker> launch_granite_worker(const std::filesystem::path& models_folder, const std::atomic<bool>& cancel,
                                            const GraniteLaunchOptions& options = {});

// One request and its reply. Any failure stops the worker first; later requests then fail with
// "Granite worker is no longer running.".
Result<GraniteReply> granite_request(GraniteWorker& worker, GraniteOperation operation, std::string_view payload,
                                     const std::atomic<bool>& cancel, std::uint64_t limit_seconds);

// The cancel check, then "Granite transcription exceeded its time limit." once `deadline` passed.
Result<void> check_granite_deadline(const std::atomic<bool>& cancel, const Clock& clock, Instant deadline);

// The first call marks the worker stopped, closes its request channel, kills and reaps the child
// and joins the granite-ipc thread; later calls do nothing.
void stop_granite_worker(GraniteWorker& worker);

// Stops the worker and releases its channels and pipes.
void drop_granite_worker(GraniteWorker worker);

// SIGKILL and the wait for the child; failures of either are ignored.
void kill_child_process(platform::ChildProcess& child);

// MURMLET_GRANITE_OWNER = this process's id, on the worker's command.
void add_granite_owner_env(platform::ChildLaunch& command);

// The body of the granite-ipc thread: the handshake, then one frame out and one reply back per
// request until the request channel closes or an error was sent.
void run_granite_ipc_thread(platform::UniqueFd worker_input, platform::UniqueFd worker_output,
                            Receiver<std::string> requests, Sender<GraniteChannelMessage> replies);

// ---- The WAV transcription host ------------------------------------------------------------
// Everything here blocks and runs on the caller's thread. The file is read once, sample by
// sample: the recognizer path holds one second of audio, the Granite path one second and the
// sectioner's retained audio (at most 352,000 samples).

inline constexpr std::uint64_t kGraniteSectionMaxSamples = 320'000;  // 20 s: the hard cut
inline constexpr std::uint64_t kGraniteCutAfterRunSamples = 48'000;  // 3 s: a closed speech run cuts from here
inline constexpr std::size_t kGraniteGateBlockSamples = 512;
inline constexpr std::size_t kGraniteSplitAboveSamples = 16'000;  // only longer sections are halved
inline constexpr std::size_t kGraniteTranscriptMaxBytes = 2'097'152;

// What the host needs of the running application for one track.
struct WavTranscriptionHost {
  std::filesystem::path models_folder;
  std::function<void()> publish_app_state;  // once per track, before any work
  GraniteLaunchOptions granite_launch;      // this program, the Load's 180 s
};

// Transcribes one saved track with `model_id`: the Granite model through the worker in
// `granite_slot`, every other model through a stream on the recognizer in `recognizer_slot`. An
// empty slot is filled (launched or loaded) and left filled for the next track; a filled one is
// reused whatever state it is in. On the recognizer path a cancel gives "Transcription
// cancelled."; on the Granite path "AI operation cancelled.".
Result<RecognitionResult> transcribe_wav_file(std::optional<GraniteWorker>& granite_slot,
                                              std::optional<Recognizer>& recognizer_slot,
                                              const WavTranscriptionHost& host, const std::filesystem::path& wav_path,
                                              std::string_view model_id, const std::atomic<bool>& cancel);

// Whether some second of the track, at 16 kHz, has a mean power above 1e-8; false for a file
// without samples.
Result<bool> wav_has_audible_audio(const std::filesystem::path& wav_path, const std::atomic<bool>& cancel);

}  // namespace murmlet
