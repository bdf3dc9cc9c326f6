/*
 * Loads the pinned Silero speech detector into ONNX Runtime and turns a stream of samples into one
 * speech probability per 512-sample frame. Loading reads and hashes the model, picks the library,
 * binds it once for the process, creates a session, checks the graph's inputs and outputs and
 * makes a trial run. Each stream then has its own state: push_silero_sample gathers a frame and
 * run_silero_vad scores it, carrying the hidden and cell values on to the next frame. The bound
 * library and its environment are shared through one locked registry. Failures come back as Result
 * errors, and a stream that has failed stays failed.
 */
#include "recognition/engines/mac_vad.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "base/sha256_hex.h"
#include "base/sync.h"
#include "base/text_utf8.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/speech_model_tables.h"
#include "platform/file_reading.h"
#include "platform/files.h"
#include "platform/native_library.h"
#include "platform/native_runtimes.h"
#include "platform/onnx_runtime_api.h"

namespace murmlet {

namespace fs = std::filesystem;
using platform::OnnxRuntimeLibrary;
using platform::OrtOwned;
using platform::take_status_message;
using namespace platform::ort;

struct SileroRuntime {
  platform::OnnxRuntime runtime;
  // Compared with the path of every later bind request, because the process keeps the first
  // library it bound.
  fs::path path;
  OrtEnv* environment = nullptr;  // made once for the process and never released
};

// The outputs a frame reads, in the order it reads them.
constexpr std::array<std::string_view, 3> kSileroOutputNames = {"prob", "new_h", "new_c"};

struct SileroSession {
  std::shared_ptr<const SileroRuntime> runtime;  // first, so it outlives the session below
  OrtOwned<OrtSession> session;
  OrtOwned<OrtMemoryInfo> memory;  // the CPU memory description of every input tensor
  // Both name lists keep the graph's own order, so a name's place in its list is also the index
  // ONNX Runtime uses for that input or output.
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // Looked up once here rather than on every frame: the names a run asks for (pointers into
  // output_names) and, for each of kSileroOutputNames, its place among them when the graph has it.
  std::array<const char*, 3> requested_outputs{};
  // The number of leading entries of requested_outputs that a run passes on; the rest stay null.
  std::size_t requested_output_count = 0;
  // Empty for an output the graph lacks. With "new_h" missing, "prob" has place 0, "new_c" has
  // place 1 and "new_h" has none, which a run reports as a missing hidden state.
  std::array<std::optional<std::size_t>, 3> requested_place{};

  explicit SileroSession(std::shared_ptr<const SileroRuntime> owner)
      : runtime(std::move(owner)),
        session(*runtime->runtime.library, kReleaseSession),
        memory(*runtime->runtime.library, kReleaseMemoryInfo) {}
};

struct OnnxInputTensor {
  std::shared_ptr<const OnnxRuntimeLibrary> library;
  std::vector<std::int64_t> shape;
  std::vector<float> samples;  // read by the value below, which does not own it
  OrtOwned<OrtValue> value;    // released first, while the samples and the library are still there
};

// Deleting needs the complete type, so the deleter is defined here, below the struct.
void OnnxInputTensorRelease::operator()(OnnxInputTensor* tensor) const { delete tensor; }

std::span<const std::int64_t> tensor_shape(const OnnxInputTensor& tensor) { return tensor.shape; }
std::span<const float> tensor_samples(const OnnxInputTensor& tensor) { return tensor.samples; }

namespace {

// One row of 512 samples. The product of the dimensions must equal the length of the frame array,
// or make_float_tensor refuses every frame.
constexpr std::array<std::int64_t, 2> kFrameShape = {1, 512};
// 2 x 1 x 64 gives the 128 values of one recurrent state. The hidden and the cell state both use
// this shape, going in and coming out.
constexpr std::array<std::int64_t, 3> kStateShape = {2, 1, 64};
constexpr std::array<std::int64_t, 2> kProbabilityShape = {1, 1};
constexpr std::string_view kOrtPrefix = "Silero ONNX Runtime: ";
constexpr std::string_view kRuntimeFileName = "libonnxruntime.1.28.2.dylib";
constexpr std::string_view kSileroModelFileName = "silero_vad.onnx";

std::string ort_error(std::string_view text) { return std::string(kOrtPrefix) + std::string(text); }

// The ORT calls of a session; each failure as "Silero ONNX Runtime: " + the runtime's text.
Result<void> check(const OnnxRuntimeLibrary& library, OrtStatus* status) {
  // ONNX Runtime reports success as a null status.
  if (status == nullptr) return ok();
  return fail(ort_error(take_status_message(library, status)));
}

// One output of a run read where it lies: its element type checked, its shape, and its values
// inside the output, valid while the output is.
constexpr std::size_t kKeptDimensions = 4;  // more than any pinned shape has, so a longer shape still differs
static_assert(kKeptDimensions > kStateShape.size() && kKeptDimensions > kProbabilityShape.size());
struct FloatOutputView {
  std::array<std::int64_t, kKeptDimensions> dimensions{};
  std::size_t rank = 0;
  std::span<const float> values;

  // A rank above the kept four is cut to four here. A rank of 6, for example, gives four zeros,
  // which equal neither the two-dimensional nor the three-dimensional pinned shape.
  std::span<const std::int64_t> shape() const { return {dimensions.data(), std::min(rank, kKeptDimensions)}; }
};

// Asks the runtime for type, rank, dimensions, element count and data pointer in turn, and copies
// none of the values. The type is checked before the data is read as floats; judging the shape is
// left to check_output_values.
Result<FloatOutputView> read_float_output(const OnnxRuntimeLibrary& ort, std::string_view name, OrtValue* value) {
  FloatOutputView view;
  OrtOwned<OrtTensorTypeAndShapeInfo> info(ort, kReleaseTensorTypeAndShapeInfo);
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(
                                  kGetTensorTypeAndShape)(value, &info.object)));
  int element = 0;
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(
                                  info.object, &element)));
  if (element != kElementFloat) return fail(ort_error(fmt::format("the output {} does not hold 32-bit floats", name)));
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                  kGetDimensionsCount)(info.object, &view.rank)));
  // The array has room for four dimensions, so a higher rank is recorded but its dimensions are
  // not fetched; they stay zero and the later shape check refuses the output.
  if (view.rank <= kKeptDimensions) {
    MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
                                    kGetDimensions)(info.object, view.dimensions.data(), view.rank)));
  }
  std::size_t elements = 0;
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                  kGetTensorShapeElementCount)(info.object, &elements)));
  void* data = nullptr;
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(value, &data)));
  // An output without elements keeps an empty span, which then fails the element count check.
  if (elements > 0) view.values = std::span(static_cast<const float*>(data), elements);
  return view;
}

// The output check over a shape and values wherever they lie.
Result<void> check_output_values(std::string_view name, std::span<const std::int64_t> expected_shape,
                                 std::size_t expected_elements, std::span<const std::int64_t> shape,
                                 std::span<const float> values) {
  // Shape, count and contents must all hold. The finite check matters most for the recurrent
  // state, where a single NaN would be fed into the next frame and those after it.
  const bool fits = std::ranges::equal(shape, expected_shape) && values.size() == expected_elements &&
                    std::ranges::all_of(values, [](float x) { return std::isfinite(x); });
  if (!fits) return fail(fmt::format("Silero returned invalid {} shape or data.", name));
  return ok();
}

std::string format_dimensions(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The process's Silero runtime: bound by the first load that succeeds, then kept.
struct SileroRegistry {
  // Stays null until a bind has gone through completely, so a failed attempt can be followed by
  // another.
  std::shared_ptr<const SileroRuntime> bound;
  const void* installed_api = nullptr;  // the ORT API this process took, once
  bool environment_configured = false;
};

PoisonableMutex<SileroRegistry>& silero_registry() {
  // A function-local static is built on first use, and C++ makes that first use thread-safe.
  static PoisonableMutex<SileroRegistry> registry;
  return registry;
}

// "1." followed by a minor version of at least 17.
bool supported_silero_runtime_version(std::string_view version) {
  if (!version.starts_with("1.")) return false;
  std::string_view rest = version.substr(2);
  // Without a second dot, find returns npos and the minimum takes the whole rest, so "1.17" and
  // "1.17.1" both give "17".
  const std::size_t minor_end = std::min(rest.find('.'), rest.size());
  std::string_view minor_text = rest.substr(0, minor_end);
  unsigned minor = 0;
  auto [end, error] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor);
  // The whole minor text must be a number, so "1.17rc" is refused, as is one too large for
  // unsigned. Comparing numbers rather than text puts "1.9" (9) below the limit and "1.28.2" (28)
  // above it.
  return error == std::errc() && end == minor_text.data() + minor_text.size() && !minor_text.empty() && minor >= 17;
}

// The pin of one file of the speech detector folder, from the pins in force.
FilePin speech_vad_pin(std::string_view name) {
  for (const ExpectedFile& file : speech_vad_runtime_files()) {
    if (file.name == name) return FilePin{file.size_bytes, file.sha256};
  }
  // A name that is not in the table gets a pin with an empty checksum, which both callers treat as
  // a mismatch.
  return {};
}

// The model's bytes, checked against its size and SHA-256 pins.
Result<std::vector<std::uint8_t>> read_pinned_silero_model(const fs::path& path) {
  const FilePin pin = speech_vad_pin(kSileroModelFileName);
  auto status = platform::file_status(path, platform::FollowLinks::Yes);
  if (!status) {
    return fail(fmt::format("Optional Silero model unavailable at {}: {}", path.string(),
                            platform::error_text(status.error())));
  }
  // Checking the size before allocating means the buffer has the pinned length, whatever the file
  // on disk has grown to.
  if (status->kind != platform::FileKind::Regular || status->size_bytes != pin.size_bytes) {
    return fail("Optional Silero model does not match its pinned size.");
  }
  // The size was checked on the path; the open itself must not wait on what replaced the file since.
  auto file = platform::open_regular_file(path, platform::FollowLinks::Yes);
  if (!file) return fail(fmt::format("Cannot open the optional Silero model: {}", platform::error_text(file.error())));
  std::vector<std::uint8_t> bytes(pin.size_bytes);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so reading goes on from `filled` until the
  // buffer is full.
  while (filled < bytes.size()) {
    auto got = platform::read_chunk(*file, bytes.data() + filled, bytes.size() - filled);
    if (!got) return fail(fmt::format("Cannot read the optional Silero model: {}", platform::error_text(got.error())));
    // Zero bytes mean the end of the file. A file that became shorter after the size check stops
    // here and is refused by the length comparison below.
    if (*got == 0) break;
    filled += *got;
  }
  if (filled != bytes.size()) return fail("Optional Silero model does not match its pinned size.");
  // The hash is taken over the buffer that is returned, and the session is built from that same
  // buffer, so replacing the file afterwards does not change what runs.
  const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (pin.sha256.empty() || sha256_hex(contents) != pin.sha256) {
    return fail("Optional Silero model does not match its pinned checksum.");
  }
  return bytes;
}

// The ONNX Runtime library the load binds: the installation's own where it carries one (trusted
// as part of the installation), else the speech-vad folder's, checked against its pin now.
Result<fs::path> pinned_silero_runtime(const fs::path& model_root) {
  const fs::path carried = platform::installed_native_runtimes()->onnx_runtime_library;
  if (!carried.empty()) return carried;
  const fs::path path = speech_vad_dir(model_root) / kRuntimeFileName;
  std::error_code error;
  // Only the error of this lookup is used: it gives the system's own reason before the pin check
  // starts.
  [[maybe_unused]] const fs::file_status metadata = fs::status(path, error);
  if (error) return fail("Optional Silero runtime unavailable: " + error.message());
  const FilePin pin = speech_vad_pin(kRuntimeFileName);
  Result<bool> verified = verify_pinned_model_file(path, pin.size_bytes, pin.sha256);
  if (!verified) return fail("Optional Silero runtime absent or does not match its pin: " + verified.error().message);
  // An empty pinned checksum is refused whatever the verification said, so a library without a pin
  // is not loaded from this folder.
  if (pin.sha256.empty() || !*verified) {
    return fail(
        fmt::format("Optional Silero runtime absent or does not match its pin: {} does not match its pinned "
                    "identity.",
                    kRuntimeFileName));
  }
  return path;
}

// One input or output of the graph against its pinned type and shape.
Result<void> check_schema_entry(const SileroSession& silero, ApiSlot type_slot, std::size_t index,
                                std::string_view name, std::span<const std::int64_t> shape) {
  const OnnxRuntimeLibrary& ort = *silero.runtime->runtime.library;
  // One text serves a non-tensor, a wrong element type and a wrong shape; failures of the
  // runtime's own calls keep their messages.
  const std::string refused = fmt::format("Unexpected Silero tensor schema for {}.", name);
  OrtOwned<OrtTypeInfo> type(ort, kReleaseTypeInfo);
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(type_slot)(
                                  silero.session.object, index, &type.object)));
  int kind = 0;
  MURMLET_TRY_VOID(
      check(ort, ort.entry<OrtStatus* (*)(const OrtTypeInfo*, int*)>(kGetOnnxTypeFromTypeInfo)(type.object, &kind)));
  if (kind != kOnnxTypeTensor) return fail(refused);
  const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by the type info
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(
                                  kCastTypeInfoToTensorInfo)(type.object, &info)));
  if (info == nullptr) return fail(refused);
  int element = 0;
  MURMLET_TRY_VOID(check(
      ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info, &element)));
  std::size_t dimensions = 0;
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                  kGetDimensionsCount)(info, &dimensions)));
  // The rank is fetched first because the runtime writes the dimensions into an array the caller
  // has sized.
  std::vector<std::int64_t> declared(dimensions);
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
                                  kGetDimensions)(info, declared.data(), dimensions)));
  // ONNX Runtime reports a dimension without a fixed size as -1, so a graph with an open batch
  // size fails here even though it would accept the pinned shape.
  if (element != kElementFloat || !std::ranges::equal(declared, shape)) return fail(refused);
  return ok();
}

// A tensor of 32-bit floats of `shape` over `values` in the memory `memory` describes; the
// value reads the values but does not own them, and keeps its own copy of the description.
Result<void> make_float_tensor(const OnnxRuntimeLibrary& ort, const OrtMemoryInfo* memory,
                               std::span<const std::int64_t> shape, std::span<float> values,
                               OrtOwned<OrtValue>& tensor) {
  std::uint64_t elements = 1;
  // A negative dimension counts as 0, so such a shape fits only empty data. For the state shape
  // the product is 2 x 1 x 64 = 128, which must match the 128 values passed in.
  for (std::int64_t dimension : shape) elements *= static_cast<std::uint64_t>(std::max<std::int64_t>(dimension, 0));
  if (elements != values.size()) {
    return fail(
        fmt::format("Cannot create a tensor from raw data; shape {} ({} elements) is different from the length "
                    "of the data provided ({} elements)",
                    format_dimensions(shape), elements, values.size()));
  }
  // The runtime wants the length in bytes and the rank as a count: a frame of 512 floats is passed
  // as 2048 bytes with rank 2.
  OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                               std::size_t, int, OrtValue**)>(kCreateTensorWithDataAsOrtValue)(
      memory, values.data(), values.size_bytes(), shape.data(), shape.size(), kElementFloat, &tensor.object);
  // The message is returned without the Silero prefix, because create_tensor_from_samples also
  // uses this function; run_silero_vad adds the prefix itself.
  if (status != nullptr) return fail(take_status_message(ort, status));
  return ok();
}

// The tensor over `samples`, which it keeps for as long as it lives.
Result<OwnedOnnxInputTensor> make_input_tensor(const std::shared_ptr<const OnnxRuntimeLibrary>& library,
                                               const OrtMemoryInfo* memory, std::span<const std::int64_t> shape,
                                               std::vector<float> samples) {
  const OnnxRuntimeLibrary& ort = *library;
  OwnedOnnxInputTensor tensor(new OnnxInputTensor{.library = library,
                                                  .shape = std::vector<std::int64_t>(shape.begin(), shape.end()),
                                                  .samples = std::move(samples),
                                                  .value = OrtOwned<OrtValue>(ort, kReleaseValue)});
  // The value is made only after the samples have moved into the tensor object, because it keeps
  // their address. Resizing or replacing that vector later would leave the value pointing at freed
  // memory.
  MURMLET_TRY_VOID(make_float_tensor(ort, memory, tensor->shape, tensor->samples, tensor->value));
  return tensor;
}

// Fills `memory` with the description that tensor creation needs to know that the data lies in
// ordinary CPU memory. As in make_float_tensor, the error has no prefix and the caller decides
// whether to add one.
Result<void> describe_cpu_memory(const OnnxRuntimeLibrary& ort, OrtOwned<OrtMemoryInfo>& memory) {
  OrtStatus* status = ort.entry<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(
      kArenaAllocator, kMemTypeDefault, &memory.object);
  if (status != nullptr) return fail(take_status_message(ort, status));
  return ok();
}

}  // namespace

// The recurrent values belong to the returned state and not to the session, so streams sharing a
// session do not mix their histories. The state also holds the session, keeping it alive for as
// long as the stream lasts.
SileroFrameState begin_silero_stream(std::shared_ptr<SileroSession> session) {
  SileroFrameState state;
  state.session = std::move(session);
  return state;
}

// Collects samples until a frame is full. The first 511 calls of a frame return an empty optional,
// and the 512th runs the model and returns its probability.
Result<std::optional<float>> push_silero_sample(SileroFrameState& state, float sample) {
  // A failure is final for the stream: later samples are refused without being stored, so the
  // caller has to change its sectioning method or begin a new stream.
  if (state.failed) return fail("Silero failed for this recording; use energy sectioning.");
  if (!std::isfinite(sample)) {
    // The sample is refused before it reaches the frame, since a NaN or infinity would spread
    // through the model into the hidden and cell values.
    state.failed = true;
    return fail("Silero received a non-finite audio sample.");
  }
  state.frame[state.position] = sample;
  // `position` runs from 0 to 511. At 511 the sample just stored completes the frame, so control
  // goes on to the run.
  if (state.position + 1 < kSileroFrameSamples) {
    ++state.position;
    return std::nullopt;
  }
  // Reset before the run so that the next sample starts a new frame. The samples themselves stay
  // in place, and the run reads them from there.
  state.position = 0;
  Result<float> probability = run_silero_vad(state);
  if (!probability) {
    state.failed = true;
    return std::unexpected(std::move(probability).error());
  }
  return *probability;
}

// Scores the frame held in `state` and moves the recurrent state forward by one step. It does not
// look at `position`, so the caller must have filled the frame first.
Result<float> run_silero_vad(SileroFrameState& state) {
  if (!state.session) return fail(ort_error("the Silero session was released"));
  const SileroSession& silero = *state.session;
  const OnnxRuntimeLibrary& ort = *silero.runtime->runtime.library;

  // Copies of the frame and the state, declared before the tensors over them so that they
  // outlive them; nothing of a frame's work is taken from the heap by us.
  std::array<float, kSileroFrameSamples> frame = state.frame;
  std::array<float, kSileroStateValues> hidden = state.hidden;
  std::array<float, kSileroStateValues> cell = state.cell;
  OrtOwned<OrtValue> x(ort, kReleaseValue);
  OrtOwned<OrtValue> h(ort, kReleaseValue);
  OrtOwned<OrtValue> c(ort, kReleaseValue);
  auto make = [&](std::span<const std::int64_t> shape, std::span<float> values,
                  OrtOwned<OrtValue>& tensor) -> Result<void> {
    Result<void> made = make_float_tensor(ort, silero.memory.object, shape, values, tensor);
    if (!made) return fail(ort_error(made.error().message));
    return made;
  };
  MURMLET_TRY_VOID(make(kFrameShape, frame, x));
  MURMLET_TRY_VOID(make(kStateShape, hidden, h));
  MURMLET_TRY_VOID(make(kStateShape, cell, c));

  // The runtime pairs names and values by index, so this order must match `inputs`. The graph's
  // own input order does not matter.
  static constexpr std::array<const char*, 3> kInputNames = {"x", "h", "c"};
  const std::array<const OrtValue*, 3> inputs = {x.object, h.object, c.object};
  // Releases the output values on every way out, including the early returns below. The views in
  // `read` point into these values, so they must not be used beyond this function.
  struct RunOutputs {
    const OnnxRuntimeLibrary& ort;
    std::array<OrtValue*, 3> values{};
    ~RunOutputs() {
      for (OrtValue* value : values) {
        if (value != nullptr) ort.entry<void (*)(OrtValue*)>(kReleaseValue)(value);
      }
    }
  } outputs{ort};
  // The null run options ask for the defaults. At most three outputs are requested, so the three
  // slots of `outputs` are enough; a slot the runtime leaves null is skipped on release.
  MURMLET_TRY_VOID(
      check(ort, ort.entry<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                          std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun)(
                     silero.session.object, nullptr, kInputNames.data(), inputs.data(), inputs.size(),
                     silero.requested_outputs.data(), silero.requested_output_count, outputs.values.data())));

  // Read where they lie; only the state copied back at the end leaves the outputs.
  std::array<FloatOutputView, 3> read{};
  constexpr std::array<std::string_view, 3> kMissing = {
      "Silero returned no probability.", "Silero returned no hidden state.", "Silero returned no cell state."};
  for (std::size_t i = 0; i < kSileroOutputNames.size(); ++i) {
    // Looks up where this output landed among the requested ones. An output the graph lacks and
    // one returned as null give the same message.
    const std::optional<std::size_t> place = silero.requested_place[i];
    if (!place || outputs.values[*place] == nullptr) return fail(std::string(kMissing[i]));
    read[i] = MURMLET_TRY(read_float_output(ort, kSileroOutputNames[i], outputs.values[*place]));
  }
  const auto& [probability, new_h, new_c] = read;
  // The shape and count checks come before values[0] is read; an empty output would otherwise be
  // read past its end.
  MURMLET_TRY_VOID(check_output_values("prob", kProbabilityShape, 1, probability.shape(), probability.values));
  MURMLET_TRY_VOID(check_output_values("new_h", kStateShape, kSileroStateValues, new_h.shape(), new_h.values));
  MURMLET_TRY_VOID(check_output_values("new_c", kStateShape, kSileroStateValues, new_c.shape(), new_c.values));
  MURMLET_TRY_VOID(check_speech_probability(probability.values[0]));
  // The state is written only after all three outputs have passed. On any earlier return it still
  // holds the values from before this frame, never a new hidden state beside an old cell state.
  std::ranges::copy(new_h.values, state.hidden.begin());
  std::ranges::copy(new_c.values, state.cell.begin());
  return probability.values[0];
}

// Drops this holder's session and keeps the reason. Streams already begun hold the session
// themselves, so it is destroyed only when the last of them lets go.
void fall_back_to_energy_sectioning(SileroSectioning& engine, std::string error) {
  engine.session.reset();
  // Only "silero" is replaced; an engine already set to another method keeps it, while its failure
  // text is still updated.
  if (engine.sectioning_method == "silero") engine.sectioning_method = "energy";
  engine.silero_failure = std::move(error);
}

Result<OwnedOnnxInputTensor> create_tensor_from_samples(const platform::OnnxRuntime& runtime,
                                                        std::span<const std::int64_t> shape,
                                                        std::vector<float> samples) {
  if (!runtime.library) return fail("ONNX Runtime is not loaded");
  // The description is needed only during creation and is released on return; the tensor keeps the
  // library and the samples it depends on.
  OrtOwned<OrtMemoryInfo> memory(*runtime.library, kReleaseMemoryInfo);
  MURMLET_TRY_VOID(describe_cpu_memory(*runtime.library, memory));
  return make_input_tensor(runtime.library, memory.object, shape, std::move(samples));
}

// Applies the same check as a live run to a tensor that carries its own shape and values, so both
// report the same errors.
Result<void> check_silero_output(std::string_view name, std::span<const std::int64_t> expected_shape,
                                 std::size_t expected_elements, const platform::OnnxTensor& tensor) {
  return check_output_values(name, expected_shape, expected_elements, tensor.shape, tensor.values);
}

Result<void> check_speech_probability(float value) {
  // Both ends, 0 and 1, are allowed. The finite check is needed for NaN, for which both
  // comparisons are false.
  if (!std::isfinite(value) || value < 0.0f || value > 1.0f)
    return fail("Silero returned an invalid speech probability.");
  return ok();
}

// Opens the library, checks its version, takes its API table and creates the one environment, all
// under the registry lock, so two loads at the same time cannot both create an environment. A
// later call with the same path gets the runtime already bound.
Result<std::shared_ptr<const SileroRuntime>> bind_silero_runtime(const fs::path& library) {
  auto guard = lock(silero_registry());
  if (!guard) return fail("Silero runtime initialization lock is poisoned.");
  SileroRegistry& registry = **guard;
  if (registry.bound) {
    // Paths are compared as written, so another spelling of the same file also counts as a
    // different path.
    if (registry.bound->path != library) {
      return fail("Silero runtime is already owned at a different path; restart the worker.");
    }
    return registry.bound;
  }

  // Everything opened here is closed again when a step fails: the library goes with `ort`.
  auto ort = std::make_shared<OnnxRuntimeLibrary>();
  auto native = platform::open_native_library(library.native());
  if (!native)
    return fail("Cannot load optional Silero runtime: " + platform::format_runtime_load_error(native.error()));
  ort->native = std::move(*native);
  auto entries = platform::bind_native_symbols(ort->native, platform::kOnnxRuntimeSymbols);
  if (!entries) {
    return fail("Silero runtime has no OrtGetApiBase: " + platform::format_runtime_load_error(entries.error().error));
  }
  const OrtApiBase* base = reinterpret_cast<GetApiBaseFunction>(entries->front())();
  if (base == nullptr) return fail("Silero runtime returned a null API base.");
  const char* version_text = base->GetVersionString();
  if (version_text == nullptr) return fail("Silero runtime returned a null version string.");
  const std::string_view version(version_text);
  // The version text goes into an error message and the runtime record, so its bytes are checked
  // before either is built.
  if (!is_valid_utf8(version)) return fail("Silero runtime returned an invalid version string.");
  if (!supported_silero_runtime_version(version)) {
    return fail("Unsupported Silero runtime version: " + std::string(version));
  }
  // GetApi returns null when the library does not offer the requested API version, so this can
  // still fail after the version text was accepted.
  const void* api = base->GetApi(kSileroOrtApiVersion);
  if (api == nullptr) return fail("Silero runtime does not provide the required ORT API.");
  if (registry.installed_api != nullptr && registry.installed_api != api) {
    return fail("Another owner already initialized the ORT API; Silero requires its pinned runtime.");
  }
  // Recorded before the environment exists and kept if a later step fails, so another attempt must
  // arrive at the same table.
  registry.installed_api = api;
  ort->api = static_cast<const void* const*>(api);
  if (registry.environment_configured) {
    return fail("Another owner already configured the ORT environment; restart the worker.");
  }
  OrtEnv* environment = nullptr;
  const std::string environment_name(kSileroEnvironmentName);
  OrtStatus* status = ort->entry<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv)(
      kLoggingLevelWarning, environment_name.c_str(), &environment);
  if (status != nullptr || environment == nullptr) {
    take_status_message(*ort, status);
    return fail("Silero runtime initialization did not complete.");
  }
  registry.environment_configured = true;
  auto runtime = std::make_shared<SileroRuntime>();
  // The version view points into the library's memory, so the record takes its own copy of the
  // text.
  runtime->runtime = platform::OnnxRuntime{
      .library = std::move(ort), .version = std::string(version), .api_version = kSileroOrtApiVersion};
  runtime->path = library;
  runtime->environment = environment;
  // Set last, when the library, path and environment are all in place; later calls return this
  // record without checking it again.
  registry.bound = runtime;
  return registry.bound;
}

// Builds a session over `model` with its tensor names and output lookup filled in. It does not
// check the graph against the pinned schema; check_silero_schema does that. On a failure, whatever
// was created so far is released as the local owners go out of scope.
Result<std::shared_ptr<SileroSession>> create_silero_session(std::shared_ptr<const SileroRuntime> runtime,
                                                             std::span<const std::uint8_t> model) {
  const OnnxRuntimeLibrary& ort = *runtime->runtime.library;
  auto silero = std::make_shared<SileroSession>(runtime);
  OrtOwned<OrtSessionOptions> options(ort, kReleaseSessionOptions);
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options.object)));
  auto set_threads = ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads);
  // With one intra-op thread, the model runs on the thread that calls it, and no pool is started
  // for these small frames.
  MURMLET_TRY_VOID(check(ort, set_threads(options.object, 1)));
  MURMLET_TRY_VOID(
      check(ort, ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options.object, 1)));
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetSessionExecutionMode)(
                                  options.object, kExecutionSequential)));
  // Spinning threads would burn a core between the frames of live audio.
  auto add_entry = ort.entry<OrtStatus* (*)(OrtSessionOptions*, const char*, const char*)>(kAddSessionConfigEntry);
  MURMLET_TRY_VOID(check(ort, add_entry(options.object, "session.intra_op.allow_spinning", "0")));
  MURMLET_TRY_VOID(check(ort, add_entry(options.object, "session.inter_op.allow_spinning", "0")));
  // The options are read when the session is created, so all of them have to be set before this
  // call.
  MURMLET_TRY_VOID(check(
      ort, ort.entry<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*, OrtSession**)>(
               kCreateSessionFromArray)(runtime->environment, model.data(), model.size(), options.object,
                                        &silero->session.object)));

  // This is the runtime's shared default allocator; it belongs to the runtime and must not be
  // released here.
  OrtAllocator* allocator = nullptr;
  MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(OrtAllocator**)>(kGetAllocatorWithDefaultOptions)(&allocator)));
  auto names = [&](ApiSlot count_slot, ApiSlot name_slot, std::vector<std::string>& out) -> Result<void> {
    std::size_t count = 0;
    MURMLET_TRY_VOID(check(
        ort, ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t*)>(count_slot)(silero->session.object, &count)));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      MURMLET_TRY_VOID(check(ort, ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(
                                      name_slot)(silero->session.object, i, allocator, &name)));
      // The runtime allocates each name, so it is copied first and then handed back to the
      // allocator it came from.
      out.emplace_back(name);
      // Taking the message disposes of the returned status; a failure to free a name does not fail
      // the load.
      take_status_message(ort, ort.entry<OrtStatus* (*)(OrtAllocator*, void*)>(kAllocatorFree)(allocator, name));
    }
    return ok();
  };
  MURMLET_TRY_VOID(names(kSessionGetInputCount, kSessionGetInputName, silero->input_names));
  MURMLET_TRY_VOID(names(kSessionGetOutputCount, kSessionGetOutputName, silero->output_names));
  // Runs only after output_names is complete. Adding a name could move the strings and leave the
  // stored pointers dangling, so the list must not change from here on. A graph that lists
  // "new_c", "prob", "new_h" is still asked for "prob", "new_h", "new_c", with places 0, 1 and 2.
  for (std::size_t i = 0; i < kSileroOutputNames.size(); ++i) {
    const auto found = std::ranges::find(silero->output_names, kSileroOutputNames[i]);
    if (found == silero->output_names.end()) continue;
    silero->requested_place[i] = silero->requested_output_count;
    silero->requested_outputs[silero->requested_output_count++] = found->c_str();
  }
  // A graph without any of them still runs, so that its run failure comes before the missing
  // output, as for every other graph.
  if (silero->requested_output_count == 0 && !silero->output_names.empty()) {
    silero->requested_outputs[silero->requested_output_count++] = silero->output_names.front().c_str();
  }
  if (Result<void> described = describe_cpu_memory(ort, silero->memory); !described) {
    return fail(ort_error(described.error().message));
  }
  return silero;
}

// Expects exactly three inputs and three outputs, then looks each up by name. Since the expected
// names differ from each other, finding all of them also shows that there is no extra input that a
// run would leave unset.
Result<void> check_silero_schema(const SileroSession& session) {
  if (session.input_names.size() != 3 || session.output_names.size() != 3) {
    return fail("Unexpected pinned Silero input/output count.");
  }
  struct Entry {
    std::string_view name;
    bool input;
    std::span<const std::int64_t> shape;
  };
  const std::array<Entry, 6> schema = {{{"x", true, kFrameShape},
                                        {"h", true, kStateShape},
                                        {"c", true, kStateShape},
                                        {"prob", false, kProbabilityShape},
                                        {"new_h", false, kStateShape},
                                        {"new_c", false, kStateShape}}};
  for (const Entry& entry : schema) {
    const std::vector<std::string>& names = entry.input ? session.input_names : session.output_names;
    // The order within the graph is free; the place found here becomes the index for the type
    // lookup.
    const auto found = std::ranges::find(names, entry.name);
    if (found == names.end()) return fail(fmt::format("Silero graph is missing {}.", entry.name));
    MURMLET_TRY_VOID(check_schema_entry(session, entry.input ? kSessionGetInputTypeInfo : kSessionGetOutputTypeInfo,
                                        static_cast<std::size_t>(found - names.begin()), entry.name, entry.shape));
  }
  return ok();
}

// Runs the whole load in order and stops at the first failure, handing its message to the caller.
Result<std::shared_ptr<SileroSession>> load_pinned_silero(const fs::path& model_root) {
  // The model is checked before any library is opened, because a successful bind lasts for the
  // life of the process and a bad model file should not cause one.
  const std::vector<std::uint8_t> model = MURMLET_TRY(read_pinned_silero_model(silero_model_path(model_root)));
  const fs::path library = MURMLET_TRY(pinned_silero_runtime(model_root));
  std::shared_ptr<const SileroRuntime> runtime = MURMLET_TRY(bind_silero_runtime(library));
  std::shared_ptr<SileroSession> session = MURMLET_TRY(create_silero_session(std::move(runtime), model));
  // The schema is checked before the trial run, so a graph with the wrong inputs is reported by
  // name and not as a failed run.
  MURMLET_TRY_VOID(check_silero_schema(*session));
  SileroFrameState first = begin_silero_stream(session);
  // The trial run uses a state of its own that is then dropped. A graph that has the right schema
  // but cannot run fails here, during loading, and not in the middle of a recording.
  MURMLET_TRY_VOID(run_silero_vad(first));
  return session;
}

}  // namespace murmlet
