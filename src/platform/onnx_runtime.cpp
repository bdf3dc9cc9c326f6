/*
 * Loads ONNX Runtime with the dynamic loader and calls its C API through a table of pointers
 * picked by slot. run_onnx_model does a whole run in one call, with an environment and session of
 * its own. The longer-lived path commits one process-wide environment, creates sessions in it and
 * runs them repeatedly, so a commit has to come before the first session. Shared pointers lead
 * from a run's outputs to the session, the environment and the library, so each is released before
 * what it depends on. Failures come back as values, with the runtime's own text where it gave one.
 */
#include "platform/onnx_runtime.h"

#include <cstddef>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/native_library.h"
#include "platform/onnx_runtime_api.h"

namespace murmlet::platform {

namespace {

using namespace ort;

// Turns a status into a failure (and releases it); a null status is success.
Result<void> check_status(const OnnxRuntimeLibrary& library, OrtStatus* status, std::string_view what) {
  if (status == nullptr) return ok();
  return fail(fmt::format("ONNX Runtime could not {}: {}", what, take_status_message(library, status)));
}

// Pairs a runtime object with the slot of the function that releases it. Creating calls write
// straight into its object field, so an early return needs no clean-up code.
template <typename Object>
using Owned = OrtOwned<Object>;

}  // namespace

// Goes from file to usable table in steps: open the library, find its one entry point, ask for the
// table of the wanted version, then test that table. The library handle sits in the shared
// OnnxRuntimeLibrary from the start, so a failure at a later step drops it with that pointer.
Result<OnnxRuntime> open_onnx_runtime(const std::filesystem::path& path, std::uint32_t api_version) {
  // Checked before the library is opened, so a version outside the range is refused without
  // loading any native code.
  if (api_version < kOldestOnnxRuntimeApi || api_version > kNewestOnnxRuntimeApi) {
    return fail(
        fmt::format("ONNX Runtime API version {} is not one of the versions 1 to 28 that ONNX Runtime 1.28.2 "
                    "provides.",
                    api_version));
  }
  auto library = std::make_shared<OnnxRuntimeLibrary>();
  auto native = open_native_library(path.native());
  if (!native) return fail("Cannot load ONNX Runtime: " + format_runtime_load_error(native.error()));
  library->native = std::move(*native);
  auto entries = bind_native_symbols(library->native, kOnnxRuntimeSymbols);
  if (!entries) return fail("ONNX Runtime has no OrtGetApiBase: " + format_runtime_load_error(entries.error().error));
  // kOnnxRuntimeSymbols has a single name, so front() is its address. bind_native_symbols refuses
  // null addresses, so the pointer can be called.
  auto get_api_base = reinterpret_cast<GetApiBaseFunction>(entries->front());
  const OrtApiBase* base = get_api_base();
  if (base == nullptr) return fail("ONNX Runtime returned a null API base.");
  // Read before the table is requested, so that the failures below can name the version that was
  // really loaded.
  const char* version = base->GetVersionString();
  if (version == nullptr) return fail("ONNX Runtime returned a null version string.");
  // The range check above does not settle this: an older library answers null for a version newer
  // than itself.
  const void* api = base->GetApi(api_version);
  if (api == nullptr) {
    return fail(fmt::format("ONNX Runtime {} does not provide API version {}.", version, api_version));
  }
  // The API struct is treated as an array of pointers. entry() picks one by slot, and each call
  // site supplies the signature, so a slot and its cast must always be changed together.
  library->api = static_cast<const void* const*>(api);
  // A status made and read back proves that the table's entries sit where they are declared.
  OrtStatus* probe = library->entry<OrtStatus* (*)(int, const char*)>(kCreateStatus)(1, "murmlet layout probe");
  const char* echoed =
      probe == nullptr ? nullptr : library->entry<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(probe);
  // Compared before the probe is released, because the echoed text belongs to the status.
  const bool layout_holds = echoed != nullptr && std::string_view(echoed) == "murmlet layout probe";
  if (probe != nullptr) library->entry<void (*)(OrtStatus*)>(kReleaseStatus)(probe);
  if (!layout_holds) return fail(fmt::format("ONNX Runtime {} has an API table of another layout.", version));
  return OnnxRuntime{.library = std::move(library), .version = version, .api_version = api_version};
}

// Does one complete run: environment, options, session, names, input tensors, run, and results
// copied into plain vectors. Nothing is kept between calls, so each call loads the model again;
// create_onnx_session serves repeated runs. Locals are destroyed in reverse order, which releases
// the tensors and the session before the environment.
Result<std::vector<OnnxTensor>> run_onnx_model(const OnnxRuntime& runtime, const std::filesystem::path& model,
                                               std::span<const OnnxTensor> inputs, int threads) {
  if (!runtime.library) return fail("ONNX Runtime is not loaded.");
  const OnnxRuntimeLibrary& ort = *runtime.library;

  Owned<OrtEnv> env(ort, kReleaseEnv);
  MURMLET_TRY_VOID(check_status(
      ort,
      ort.entry<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLoggingLevelWarning, "murmlet", &env.object),
      "create its environment"));
  Owned<OrtSessionOptions> options(ort, kReleaseSessionOptions);
  MURMLET_TRY_VOID(check_status(ort,
                                ort.entry<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options.object),
                                "create session options"));
  // threads sets the parallelism inside one operator, while the inter-op count below stays at 1,
  // so operators do not run side by side.
  MURMLET_TRY_VOID(check_status(
      ort, ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options.object, threads),
      "set its thread count"));
  MURMLET_TRY_VOID(
      check_status(ort, ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options.object, 1),
                   "set its thread count"));
  Owned<OrtSession> session(ort, kReleaseSession);
  MURMLET_TRY_VOID(check_status(
      ort,
      ort.entry<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(kCreateSession)(
          env.object, model.c_str(), options.object, &session.object),
      "load " + model.filename().string()));

  // ONNX Runtime owns its default allocator, so it is held as a plain pointer and not released
  // here.
  OrtAllocator* allocator = nullptr;
  MURMLET_TRY_VOID(check_status(ort,
                                ort.entry<OrtStatus* (*)(OrtAllocator**)>(kGetAllocatorWithDefaultOptions)(&allocator),
                                "give an allocator"));
  // Reads all names of one side of the model. The two slots choose the side, so inputs and outputs
  // share this code.
  auto names = [&](ApiSlot count_slot, ApiSlot name_slot) -> Result<std::vector<std::string>> {
    std::size_t count = 0;
    MURMLET_TRY_VOID(check_status(
        ort, ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t*)>(count_slot)(session.object, &count),
        "count the model's inputs and outputs"));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      MURMLET_TRY_VOID(check_status(ort,
                                    ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(
                                        name_slot)(session.object, i, allocator, &name),
                                    "name the model's inputs and outputs"));
      // The runtime allocated this text, so it is copied first and then given back to the same
      // allocator.
      out.emplace_back(name);
      (void)ort.entry<OrtStatus* (*)(OrtAllocator*, void*)>(kAllocatorFree)(allocator, name);
    }
    return out;
  };
  const std::vector<std::string> input_names = MURMLET_TRY(names(kSessionGetInputCount, kSessionGetInputName));
  const std::vector<std::string> output_names = MURMLET_TRY(names(kSessionGetOutputCount, kSessionGetOutputName));

  // Tells the runtime that the input buffers made below lie in ordinary CPU memory.
  Owned<OrtMemoryInfo> memory(ort, kReleaseMemoryInfo);
  MURMLET_TRY_VOID(check_status(ort,
                                ort.entry<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(
                                    kArenaAllocator, kMemTypeDefault, &memory.object),
                                "describe CPU memory"));
  // input_pointers and input_name_pointers run in parallel: entry i of one belongs to entry i of
  // the other. input_values owns the tensors and has to outlive the run.
  std::vector<Owned<OrtValue>> input_values;
  std::vector<const OrtValue*> input_pointers;
  std::vector<const char*> input_name_pointers;
  // Walks the model's own inputs and looks each one up by name, so the caller may give tensors in
  // any order. A tensor the model does not know is ignored, and a missing one is a failure.
  for (const std::string& name : input_names) {
    const OnnxTensor* given = nullptr;
    // The search does not stop at a match, so of two tensors with the same name the last one is
    // used.
    for (const OnnxTensor& tensor : inputs) {
      if (tensor.name == name) given = &tensor;
    }
    if (given == nullptr) return fail(fmt::format("The model input {} was not given.", name));
    Owned<OrtValue> value(ort, kReleaseValue);
    // The tensor wraps the caller's floats without copying them, so they must stay in place until
    // the run ends; the const_cast only satisfies the C signature. The length is in bytes: shape
    // {1, 4} with 4 values gives 16.
    MURMLET_TRY_VOID(
        check_status(ort,
                     ort.entry<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                              std::size_t, int, OrtValue**)>(kCreateTensorWithDataAsOrtValue)(
                         memory.object, const_cast<float*>(given->values.data()), given->values.size() * sizeof(float),
                         given->shape.data(), given->shape.size(), kElementFloat, &value.object),
                     "make the input " + name));
    // The raw pointer is taken before the owner is moved. It stays valid when input_values grows,
    // because the vector moves the owners and not the runtime objects.
    input_pointers.push_back(value.object);
    input_name_pointers.push_back(name.c_str());
    input_values.push_back(std::move(value));
  }
  std::vector<const char*> output_name_pointers;
  for (const std::string& name : output_names) output_name_pointers.push_back(name.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  // The result is kept rather than returned at once, because the outputs have to get owners first.
  // A failed run then releases whatever it left in the array.
  Result<void> ran = check_status(
      ort,
      ort.entry<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                               std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun)(
          session.object, nullptr, input_name_pointers.data(), input_pointers.data(), input_pointers.size(),
          output_name_pointers.data(), output_name_pointers.size(), outputs.data()),
      "run the model");
  std::vector<Owned<OrtValue>> owned_outputs;
  for (OrtValue* output : outputs) {
    owned_outputs.emplace_back(ort, kReleaseValue);
    owned_outputs.back().object = output;
  }
  MURMLET_TRY_VOID(ran);

  std::vector<OnnxTensor> results;
  // Copies each output into a tensor of its own, since the runtime's tensors are released when
  // this function returns.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OnnxTensor tensor{.name = output_names[i]};
    Owned<OrtTensorTypeAndShapeInfo> info(ort, kReleaseTensorTypeAndShapeInfo);
    MURMLET_TRY_VOID(check_status(ort,
                                  ort.entry<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(
                                      kGetTensorTypeAndShape)(outputs[i], &info.object),
                                  "describe an output"));
    int element = 0;
    MURMLET_TRY_VOID(check_status(
        ort,
        ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info.object, &element),
        "describe an output"));
    // Refused before the data is read: the pointer below is taken as floats, and elements of
    // another type would be misread.
    if (element != kElementFloat) return fail(fmt::format("The model output {} is not of 32-bit floats.", tensor.name));
    std::size_t dimensions = 0;
    MURMLET_TRY_VOID(check_status(ort,
                                  ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                      kGetDimensionsCount)(info.object, &dimensions),
                                  "describe an output"));
    // The runtime fills a buffer that the caller sizes, so the number of dimensions has to be
    // known first.
    tensor.shape.resize(dimensions);
    MURMLET_TRY_VOID(check_status(
        ort,
        ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(kGetDimensions)(
            info.object, tensor.shape.data(), dimensions),
        "describe an output"));
    std::size_t elements = 0;
    MURMLET_TRY_VOID(check_status(ort,
                                  ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                      kGetTensorShapeElementCount)(info.object, &elements),
                                  "describe an output"));
    void* data = nullptr;
    MURMLET_TRY_VOID(check_status(
        ort, ort.entry<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(outputs[i], &data), "read an output"));
    const float* first = static_cast<const float*>(data);
    // The element count is the product of the shape: {2, 3} has 2 dimensions and 6 elements, so 6
    // floats are copied. A scalar has an empty shape and 1 element.
    tensor.values.assign(first, first + elements);
    results.push_back(std::move(tensor));
  }
  return results;
}

namespace {

// Every message goes nowhere: the workers that ask for this report failures as values.
void discard_log_message(void*, int, const char*, const char*, const char*, const char*) {}

// Guards environment_slot, which is null until the first commit. Only the commit function writes
// the slot, and sessions read it through committed_onnx_runtime_environment.
std::mutex environment_mutex;
std::shared_ptr<const OnnxEnvironment> environment_slot;

}  // namespace

// An environment together with the library it came from. The destructor body runs before the
// members are dropped, so the library is still held when its release function is called. env stays
// null when creation failed, and then there is nothing to release.
struct OnnxEnvironment {
  std::shared_ptr<const OnnxRuntimeLibrary> library;
  OrtEnv* env = nullptr;
  ~OnnxEnvironment() {
    if (env != nullptr) library->entry<void (*)(OrtEnv*)>(kReleaseEnv)(env);
  }
};

// What a session needs for its whole life. The destructor reads through environment without a
// check, so that field must be set before a handle can be dropped. The other two may be null, as
// in a handle given up halfway through create_onnx_session.
struct OnnxSessionHandle {
  std::shared_ptr<const OnnxEnvironment> environment;  // released after the session
  OrtSession* session = nullptr;
  // Where every run's inputs lie, made once with the session rather than for each run.
  OrtMemoryInfo* cpu_memory = nullptr;
  ~OnnxSessionHandle() {
    const OnnxRuntimeLibrary& ort = *environment->library;
    if (cpu_memory != nullptr) ort.entry<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(cpu_memory);
    if (session != nullptr) ort.entry<void (*)(OrtSession*)>(kReleaseSession)(session);
  }
};

// Opens the library for API version 17 but creates no environment yet. The builder's name and
// discard_log take effect in commit_onnx_runtime_environment, so a caller can still change them in
// between.
Result<OnnxEnvironmentBuilder> open_onnx_runtime_environment(const std::filesystem::path& library_path) {
  OnnxEnvironmentBuilder builder{.runtime = MURMLET_TRY(open_onnx_runtime(library_path, 17))};
  return builder;
}

// Creates the environment and then publishes it, so a failure leaves the slot as it was. A second
// commit affects only sessions created after it; earlier ones keep the environment they started
// with through their own pointer.
Result<void> commit_onnx_runtime_environment(const OnnxEnvironmentBuilder& builder) {
  if (!builder.runtime.library) return fail("ONNX Runtime is not loaded.");
  const OnnxRuntimeLibrary& ort = *builder.runtime.library;
  auto environment = std::make_shared<OnnxEnvironment>();
  environment->library = builder.runtime.library;
  OrtStatus* status = nullptr;
  // The null after the callback is the pointer handed back to it with each message, which
  // discard_log_message ignores.
  if (builder.discard_log) {
    status = ort.entry<OrtStatus* (*)(LoggingFunction, void*, int, const char*, OrtEnv**)>(kCreateEnvWithCustomLogger)(
        discard_log_message, nullptr, kLoggingLevelWarning, builder.name.c_str(), &environment->env);
  } else {
    status = ort.entry<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLoggingLevelWarning,
                                                                               builder.name.c_str(), &environment->env);
  }
  MURMLET_TRY_VOID(check_status(ort, status, "create its environment"));
  // Sessions are created from this pointer without another check, so a null one must not reach the
  // slot.
  if (environment->env == nullptr) return fail("ONNX Runtime gave no environment.");
  // Locked only for the swap, so readers do not wait while the runtime creates an environment. The
  // assignment also drops the previous environment, which is released here if no session or caller
  // still holds it.
  std::lock_guard lock(environment_mutex);
  environment_slot = std::move(environment);
  return ok();
}

// Returns a counted pointer, so the caller's environment stays alive even if another commit
// replaces it a moment later. The result is null before the first commit.
std::shared_ptr<const OnnxEnvironment> committed_onnx_runtime_environment() {
  std::lock_guard lock(environment_mutex);
  return environment_slot;
}

// Fills in the options one step at a time and loads the model last, because the options are read
// when the session is created. The first failure ends the work and carries the step it happened
// in, so a caller can tell a bad setting from a bad model.
std::expected<OnnxSession, OnnxSessionFailure> create_onnx_session(const std::filesystem::path& model,
                                                                   const OnnxSessionSettings& settings) {
  std::shared_ptr<const OnnxEnvironment> environment = committed_onnx_runtime_environment();
  if (!environment) return std::unexpected(OnnxSessionFailure{OnnxSessionStep::environment, "no environment"});
  const OnnxRuntimeLibrary& ort = *environment->library;
  // Gives nothing for a null status; otherwise it takes the message out of the status and pairs it
  // with the step.
  auto failed = [&](OnnxSessionStep step, OrtStatus* status) -> std::optional<OnnxSessionFailure> {
    if (status == nullptr) return std::nullopt;
    return OnnxSessionFailure{step, take_status_message(ort, status)};
  };
  // Needed only while the session is created. The options are released on return, and the session
  // lives on without them.
  Owned<OrtSessionOptions> options(ort, kReleaseSessionOptions);
  if (auto failure = failed(OnnxSessionStep::options,
                            ort.entry<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options.object))) {
    return std::unexpected(*failure);
  }
  // A session can have a log function of its own, so its messages are dropped here whichever
  // logger the environment was given.
  if (settings.discard_log) {
    if (auto failure = failed(OnnxSessionStep::log_handler,
                              ort.entry<OrtStatus* (*)(OrtSessionOptions*, LoggingFunction, void*)>(
                                  kSetUserLoggingFunction)(options.object, discard_log_message, nullptr))) {
      return std::unexpected(*failure);
    }
  }
  // This function is exported by name and has no slot in the table, so it is looked up in the
  // library itself. A library without it fails at this step, before the model is loaded.
  if (settings.require_cpu_provider) {
    auto symbol = bind_required_native_symbol(ort.native, kAppendCpuProviderSymbol);
    if (!symbol) {
      return std::unexpected(
          OnnxSessionFailure{OnnxSessionStep::cpu_provider, format_runtime_load_error(symbol.error())});
    }
    if (auto failure = failed(OnnxSessionStep::cpu_provider,
                              reinterpret_cast<AppendCpuProviderFunction>(*symbol)(options.object, 1))) {
      return std::unexpected(*failure);
    }
  }
  if (auto failure = failed(OnnxSessionStep::intra_op_threads,
                            ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(
                                options.object, settings.intra_op_threads))) {
    return std::unexpected(*failure);
  }
  if (auto failure = failed(OnnxSessionStep::inter_op_threads,
                            ort.entry<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(
                                options.object, settings.inter_op_threads))) {
    return std::unexpected(*failure);
  }
  auto handle = std::make_shared<OnnxSessionHandle>();
  // Set before anything can fail, because the handle's destructor reaches the release functions
  // through it.
  handle->environment = environment;
  if (auto failure =
          failed(OnnxSessionStep::model,
                 ort.entry<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
                     kCreateSession)(environment->env, model.c_str(), options.object, &handle->session))) {
    return std::unexpected(*failure);
  }
  if (handle->session == nullptr) return std::unexpected(OnnxSessionFailure{OnnxSessionStep::model, "no session"});
  // Made here once and then used for the input tensors of every run. A failure is reported under
  // the model step, and dropping the handle releases the session it already holds.
  if (auto failure =
          failed(OnnxSessionStep::model, ort.entry<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(
                                             kArenaAllocator, kMemTypeDefault, &handle->cpu_memory))) {
    return std::unexpected(*failure);
  }
  return OnnxSession{.handle = std::move(handle)};
}

namespace {

// Selects which of a session's two lists describe_session_values reads.
enum class SessionSide { inputs, outputs };

// Lists the name, element type and shape of each input or output without running the model. The
// side only decides which slots are called; the steps are the same. The text and numbers are
// copied, so the result does not depend on the session staying open.
Result<std::vector<OnnxValueInfo>> describe_session_values(const OnnxSession& session, SessionSide side) {
  if (!session.handle || session.handle->session == nullptr) return fail("The ONNX Runtime session is not open.");
  const OnnxRuntimeLibrary& ort = *session.handle->environment->library;
  OrtSession* handle = session.handle->session;
  const bool inputs = side == SessionSide::inputs;
  OrtAllocator* allocator = nullptr;
  MURMLET_TRY_VOID(check_status(ort,
                                ort.entry<OrtStatus* (*)(OrtAllocator**)>(kGetAllocatorWithDefaultOptions)(&allocator),
                                "give an allocator"));
  std::size_t count = 0;
  MURMLET_TRY_VOID(check_status(ort,
                                ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t*)>(
                                    inputs ? kSessionGetInputCount : kSessionGetOutputCount)(handle, &count),
                                "count the model's inputs and outputs"));
  std::vector<OnnxValueInfo> values;
  for (std::size_t i = 0; i < count; ++i) {
    OnnxValueInfo value;
    char* name = nullptr;
    MURMLET_TRY_VOID(
        check_status(ort,
                     ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(
                         inputs ? kSessionGetInputName : kSessionGetOutputName)(handle, i, allocator, &name),
                     "name the model's inputs and outputs"));
    // A null name leaves value.name as it was constructed, since text cannot be copied from a null
    // pointer. Any other name is copied and then returned to the allocator that made it.
    if (name != nullptr) {
      value.name = name;
      (void)ort.entry<OrtStatus* (*)(OrtAllocator*, void*)>(kAllocatorFree)(allocator, name);
    }
    Owned<OrtTypeInfo> type(ort, kReleaseTypeInfo);
    MURMLET_TRY_VOID(
        check_status(ort,
                     ort.entry<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(
                         inputs ? kSessionGetInputTypeInfo : kSessionGetOutputTypeInfo)(handle, i, &type.object),
                     "describe the model's inputs and outputs"));
    int onnx_type = 0;
    MURMLET_TRY_VOID(check_status(
        ort, ort.entry<OrtStatus* (*)(const OrtTypeInfo*, int*)>(kGetOnnxTypeFromTypeInfo)(type.object, &onnx_type),
        "describe the model's inputs and outputs"));
    // A sequence or map is still added to the list, with only its name and is_tensor set to false,
    // so positions match the model's own order.
    value.is_tensor = onnx_type == kOnnxTypeTensor;
    if (value.is_tensor) {
      // A view into type, not an object of its own: it is valid only while type lives and must not
      // be released.
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      MURMLET_TRY_VOID(check_status(ort,
                                    ort.entry<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(
                                        kCastTypeInfoToTensorInfo)(type.object, &tensor),
                                    "describe the model's inputs and outputs"));
      if (tensor == nullptr) return fail("ONNX Runtime described a tensor without its shape.");
      MURMLET_TRY_VOID(check_status(ort,
                                    ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(
                                        kGetTensorElementType)(tensor, &value.element_type),
                                    "describe the model's inputs and outputs"));
      std::size_t rank = 0;
      MURMLET_TRY_VOID(check_status(
          ort,
          ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetDimensionsCount)(tensor, &rank),
          "describe the model's inputs and outputs"));
      // A dimension that the model leaves open arrives as -1, so an open batch of 80 columns reads
      // {-1, 80}.
      value.dimensions.resize(rank);
      MURMLET_TRY_VOID(check_status(
          ort,
          ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(kGetDimensions)(
              tensor, value.dimensions.data(), rank),
          "describe the model's inputs and outputs"));
    }
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace

Result<std::vector<OnnxValueInfo>> onnx_session_inputs(const OnnxSession& session) {
  return describe_session_values(session, SessionSide::inputs);
}

Result<std::vector<OnnxValueInfo>> onnx_session_outputs(const OnnxSession& session) {
  return describe_session_values(session, SessionSide::outputs);
}

// Owns the output tensors of one run. The result of run_onnx_session holds this object because its
// float spans point into these tensors. Entries the run left null are skipped on release.
struct OnnxRunValues {
  std::shared_ptr<const OnnxSessionHandle> session;  // released after the values
  std::vector<OrtValue*> values;
  ~OnnxRunValues() {
    for (OrtValue* value : values) {
      if (value != nullptr) session->environment->library->entry<void (*)(OrtValue*)>(kReleaseValue)(value);
    }
  }
};

// The same run for a model without float inputs: it passes an empty float list on.
std::expected<OnnxRunOutputs, OnnxRunFailure> run_onnx_session(const OnnxSession& session,
                                                               std::span<const OnnxInt64Input> inputs,
                                                               std::span<const std::string> outputs) {
  return run_onnx_session(session, std::span<const OnnxFloatInput>(), inputs, outputs);
}

// Runs the session once for the named outputs, in the order the caller asks for them. Inputs are
// passed to the runtime by name and are not compared with the model's list here. Unlike
// run_onnx_model, it does not copy the output data: the result points into the runtime's tensors
// and keeps them alive.
std::expected<OnnxRunOutputs, OnnxRunFailure> run_onnx_session(const OnnxSession& session,
                                                               std::span<const OnnxFloatInput> float_inputs,
                                                               std::span<const OnnxInt64Input> inputs,
                                                               std::span<const std::string> outputs) {
  if (!session.handle || session.handle->session == nullptr) {
    return std::unexpected(OnnxRunFailure{OnnxRunStep::run, "no session"});
  }
  const OnnxRuntimeLibrary& ort = *session.handle->environment->library;
  // Takes the message out of the status; it is called only with a status that is not null.
  auto failure = [&](OnnxRunStep step, OrtStatus* status) {
    return std::unexpected(OnnxRunFailure{step, take_status_message(ort, status)});
  };
  // values owns the input tensors until this function returns. The other two lists are what the
  // runtime reads, and entry i of each describes the same input.
  std::vector<Owned<OrtValue>> values;
  std::vector<const OrtValue*> value_pointers;
  std::vector<const char*> input_names;
  values.reserve(float_inputs.size() + inputs.size());
  value_pointers.reserve(float_inputs.size() + inputs.size());
  input_names.reserve(float_inputs.size() + inputs.size());
  for (const OnnxFloatInput& input : float_inputs) {
    Owned<OrtValue> value(ort, kReleaseValue);
    // The tensor borrows the caller's buffer, so the buffer has to stay unchanged in place until
    // the run ends. The length is in bytes, 4 for each float.
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                     std::size_t, int, OrtValue**)>(kCreateTensorWithDataAsOrtValue)(
            session.handle->cpu_memory, const_cast<float*>(input.values.data()), input.values.size() * sizeof(float),
            input.shape.data(), input.shape.size(), kElementFloat, &value.object)) {
      return failure(OnnxRunStep::inputs, status);
    }
    // The pointer is copied out before the move below hands the tensor to values.
    value_pointers.push_back(value.object);
    input_names.push_back(input.name.c_str());
    values.push_back(std::move(value));
  }
  for (const OnnxInt64Input& input : inputs) {
    Owned<OrtValue> value(ort, kReleaseValue);
    // As for the floats, but with 8 bytes for each element: 4 values give a length of 32.
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                     std::size_t, int, OrtValue**)>(kCreateTensorWithDataAsOrtValue)(
            session.handle->cpu_memory, const_cast<std::int64_t*>(input.values.data()),
            input.values.size() * sizeof(std::int64_t), input.shape.data(), input.shape.size(), kElementInt64,
            &value.object)) {
      return failure(OnnxRunStep::inputs, status);
    }
    value_pointers.push_back(value.object);
    input_names.push_back(input.name.c_str());
    values.push_back(std::move(value));
  }
  std::vector<const char*> output_names;
  output_names.reserve(outputs.size());
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  // Created before the run, so the outputs have an owner from the moment the runtime writes them,
  // and each failure return below releases them.
  auto held = std::make_shared<OnnxRunValues>();
  held->session = session.handle;
  // The runtime writes through data(), so the vector has its final size already. The nulls ask it
  // to allocate the outputs.
  held->values.assign(outputs.size(), nullptr);
  OrtStatus* ran =
      ort.entry<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                               std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun)(
          session.handle->session, nullptr, input_names.data(), value_pointers.data(), value_pointers.size(),
          output_names.data(), output_names.size(), held->values.data());
  if (ran != nullptr) return failure(OnnxRunStep::run, ran);

  OnnxRunOutputs described;
  described.outputs.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OrtValue* result = held->values[i];
    // Added before any check, so described.outputs[i] always belongs to outputs[i], even when the
    // checks below skip the rest.
    OnnxOutput& output = described.outputs.emplace_back(OnnxOutput{.name = outputs[i]});
    if (result == nullptr) continue;
    Owned<OrtTensorTypeAndShapeInfo> info(ort, kReleaseTensorTypeAndShapeInfo);
    // An output without tensor information does not fail the run. Its status is taken only to be
    // released, and the entry keeps just its name.
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(
            kGetTensorTypeAndShape)(result, &info.object)) {
      // Not a tensor: the caller refuses it by its type.
      take_status_message(ort, status);
      continue;
    }
    output.is_tensor = true;
    std::size_t rank = 0;
    std::size_t elements = 0;
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(
            info.object, &output.element_type)) {
      return failure(OnnxRunStep::outputs, status);
    }
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
            kGetDimensionsCount)(info.object, &rank)) {
      return failure(OnnxRunStep::outputs, status);
    }
    // Sized from the rank just read, because the next call writes exactly that many dimensions.
    output.shape.resize(rank);
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
            kGetDimensions)(info.object, output.shape.data(), rank)) {
      return failure(OnnxRunStep::outputs, status);
    }
    if (OrtStatus* status = ort.entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
            kGetTensorShapeElementCount)(info.object, &elements)) {
      return failure(OnnxRunStep::outputs, status);
    }
    // Only float outputs expose their values; for other element types the caller gets the type and
    // shape. A float output of shape {1, 2, 3} has rank 3 and a span of 6 values.
    if (output.element_type == kElementFloat) {
      void* data = nullptr;
      if (OrtStatus* status = ort.entry<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(result, &data)) {
        return failure(OnnxRunStep::outputs, status);
      }
      // The span refers to the runtime's memory and is valid only while the tensor in held exists.
      output.values = std::span<const float>(static_cast<const float*>(data), elements);
    }
  }
  // Ties the spans to their memory: whoever keeps this pointer keeps the tensors and, through
  // them, the session, environment and library.
  described.values = std::move(held);
  return described;
}

}  // namespace murmlet::platform
