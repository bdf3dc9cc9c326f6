// A stand-in for the transcribe library, which exists only for macOS on Metal. Its answers come
// from the script file that FAKE_TRANSCRIBE_SCRIPT names (key=value lines, below); the values
// the worker sets in its records are appended to the file that FAKE_TRANSCRIBE_RECORD names.
// It prints on its own standard output, as native code does, to show that nothing of it reaches
// the worker's protocol pipe.
//
//   version=0.3.1            commit=<text>            abi=24,8,24,8,104,8,64,8 (ids 0, 1, 2, 13)
//   init=0                   available=1              devices=cpu,mtl0 ("-" is a null device)
//   count=<reported count>   backend=MTL0             statuses=0,17,5 (one per run, the last repeats)
//   truncated=0,1            text=<transcript>        load_status=0
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FakeDevice {
  int index = 0;
  std::string name;
};

struct Script {
  std::map<std::string, std::string> values;
  // Pointers to these elements are handed out as device handles, so the vector must not change
  // after script() has filled it.
  std::vector<FakeDevice> devices;
  std::vector<int> statuses;
  std::vector<int> truncated;
  // Counts runs across all sessions and is never reset, so a new session goes on in the statuses
  // and truncated lists where the last one stopped.
  std::size_t runs = 0;
  std::string text;
};

// An empty text gives no parts and a trailing comma adds none, but an empty item in the middle is
// kept: "a,,b" gives three parts.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

// The file is read once, on first use, and later changes to it or to the variable go unseen. With
// no script file every key takes its fallback.
Script& script() {
  static Script loaded = [] {
    Script s;
    if (const char* path = std::getenv("FAKE_TRANSCRIBE_SCRIPT")) {
      std::ifstream file(path);
      std::string line;
      while (std::getline(file, line)) {
        const std::size_t equals = line.find('=');
        // Only the first '=' splits, so a value may contain more of them. Lines without one are
        // skipped, and a repeated key keeps its last value.
        if (equals != std::string::npos) s.values[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    // value() cannot be used here: it calls script(), whose static is still being initialised at
    // this point.
    auto get = [&](const char* key, const char* fallback) {
      auto found = s.values.find(key);
      return found == s.values.end() ? std::string(fallback) : found->second;
    };
    // The fallbacks are stored back into the map because transcribe_version and the two abi
    // functions read the entries directly, and transcribe_version returns a pointer into its
    // entry.
    s.values["version"] = get("version", "0.3.1");
    s.values["abi"] = get("abi", "24,8,24,8,104,8,64,8");
    std::vector<std::string> names = split(get("devices", "MTL0"));
    const int count = std::atoi(get("count", std::to_string(names.size()).c_str()).c_str());
    for (int i = 0; i < count; ++i) {
      // A count above the number of names invents the rest, and a lower one drops names:
      // devices=cpu,mtl0 with count=3 gives cpu, mtl0 and cpu2.
      s.devices.push_back({i, i < static_cast<int>(names.size()) ? names[i] : "cpu" + std::to_string(i)});
    }
    for (const std::string& status : split(get("statuses", "0"))) s.statuses.push_back(std::atoi(status.c_str()));
    for (const std::string& flag : split(get("truncated", "0"))) s.truncated.push_back(std::atoi(flag.c_str()));
    s.text = get("text", "");
    return s;
  }();
  return loaded;
}

std::string value(const char* key, const char* fallback) {
  auto found = script().values.find(key);
  return found == script().values.end() ? std::string(fallback) : found->second;
}

void record(const std::string& line) {
  if (const char* path = std::getenv("FAKE_TRANSCRIBE_RECORD")) {
    // Opened and closed for each line, so what was recorded is already in the file if the process
    // dies later.
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
  }
}

void noise(const char* what) {
  std::printf("fake transcribe says: %s\n", what);
  // Standard output is fully buffered when it is a pipe; without the flush the text would appear
  // only later, not during the call.
  std::fflush(stdout);
}

// Reads a T at a byte offset of a record whose type is not declared here. Copying the bytes avoids
// alignment and aliasing trouble, but T must have exactly the width of the field.
template <class T>
T field(const void* record, std::size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

template <class T>
void set_field(void* record, std::size_t offset, T value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

struct FakeModel {
  std::string backend;
};
struct FakeSession {
  bool truncated = false;
  std::string text;
};

// With 0,17,5 run 0 gets 0, run 1 gets 17, and run 2 and all later ones get 5. An empty list gives
// zero.
template <class T>
T pick(const std::vector<T>& values, std::size_t at) {
  if (values.empty()) return T{};
  return values[at < values.size() ? at : values.size() - 1];
}

}  // namespace

extern "C" {

const char* transcribe_version() { return script().values["version"].c_str(); }

const char* transcribe_version_commit() {
  // Static because value() returns a copy, and the returned pointer must outlive this call.
  static const std::string commit = value("commit", "");
  return commit.c_str();
}

std::size_t transcribe_abi_struct_size(std::int32_t id) {
  const std::vector<std::string> abi = split(script().values["abi"]);
  // Each known id owns a size and alignment pair in the abi list: id 13 is row 3, so its size is
  // item 6, 64 by default. Other ids answer 0. The list needs all eight numbers, since at() throws
  // past the end.
  const int row = id == 0 ? 0 : id == 1 ? 1 : id == 2 ? 2 : id == 13 ? 3 : -1;
  return row < 0 ? 0 : std::strtoul(abi.at(2 * row).c_str(), nullptr, 10);
}

std::size_t transcribe_abi_struct_align(std::int32_t id) {
  const std::vector<std::string> abi = split(script().values["abi"]);
  const int row = id == 0 ? 0 : id == 1 ? 1 : id == 2 ? 2 : id == 13 ? 3 : -1;
  return row < 0 ? 0 : std::strtoul(abi.at(2 * row + 1).c_str(), nullptr, 10);
}

// The environment and working folder the worker gave the library, into the file that
// FAKE_TRANSCRIBE_ENVIRONMENT names.
void record_environment() {
  const char* path = std::getenv("FAKE_TRANSCRIBE_ENVIRONMENT");
  if (path == nullptr) return;
  // Opened without append, so each initialisation replaces what the one before wrote.
  std::ofstream file(path);
  for (const char* name :
       {"TRANSCRIBE_BACKENDS", "LD_LIBRARY_PATH", "GGML_BACKEND_PATH", "MURMLET_GRANITE_OWNER", "PATH"}) {
    const char* value = std::getenv(name);
    file << name << '=' << (value ? value : "(unset)") << '\n';
  }
  char folder[4096];
  file << "cwd=" << (::getcwd(folder, sizeof folder) ? folder : "(unknown)") << '\n';
}

std::int32_t transcribe_init_backends(const char* folder) {
  noise("loading back ends");
  record_environment();
  record(std::string("init_backends ") + folder);
  return std::atoi(value("init", "0").c_str());
}

bool transcribe_backend_available(std::int32_t backend) {
  record("backend_available " + std::to_string(backend));
  return value("available", "1") == "1";
}

std::int32_t transcribe_device_count() { return static_cast<std::int32_t>(script().devices.size()); }

void* transcribe_device_get(std::int32_t index) {
  record("device_get " + std::to_string(index));
  if (index < 0 || index >= static_cast<std::int32_t>(script().devices.size())) return nullptr;
  FakeDevice& device = script().devices[index];
  // A "-" device still counts in transcribe_device_count, so a caller can meet null at an index
  // within range.
  return device.name == "-" ? nullptr : &device;
}

void transcribe_device_info_init(void* info) { set_field<const char*>(info, 8, nullptr); }

std::int32_t transcribe_device_get_info(void* device, void* info) {
  set_field<const char*>(info, 8, static_cast<FakeDevice*>(device)->name.c_str());
  return 0;
}

// These defaults show up in the load record as backend=1 device=none when the caller leaves them
// alone.
void transcribe_model_load_params_init(void* params) {
  set_field<std::int32_t>(params, 8, 1);
  set_field<void*>(params, 16, nullptr);
}

std::int32_t transcribe_model_load_file(const char* path, const void* params, void** model) {
  // The handle is read back as a FakeDevice, so it must be null or come from
  // transcribe_device_get.
  const auto* device = field<const FakeDevice*>(params, 16);
  record("load " + std::string(path) + " backend=" + std::to_string(field<std::int32_t>(params, 8)) +
         " device=" + (device == nullptr ? std::string("none") : std::to_string(device->index)));
  const int status = std::atoi(value("load_status", "0").c_str());
  // On failure the load has been recorded, but *model is left untouched.
  if (status != 0) return status;
  *model = new FakeModel{value("backend", "MTL0")};
  return 0;
}

const char* transcribe_model_backend(const void* model) {
  return static_cast<const FakeModel*>(model)->backend.c_str();
}

void transcribe_session_params_init(void* params) { set_field<std::int32_t>(params, 8, 1); }

std::int32_t transcribe_session_init(void* /*model*/, const void* params, void** session) {
  record("session field8=" + std::to_string(field<std::int32_t>(params, 8)));
  *session = new FakeSession;
  return 0;
}

void transcribe_model_free(void* model) {
  record("model_free");
  delete static_cast<FakeModel*>(model);
}

void transcribe_session_free(void* session) {
  record("session_free");
  delete static_cast<FakeSession*>(session);
}

// A run recorded with field12=7 shows that the caller kept this default.
void transcribe_run_params_init(void* params) { set_field<std::int32_t>(params, 12, 7); }

std::int32_t transcribe_run(void* session, const float* samples, std::size_t count, const void* params) {
  noise("running");
  Script& s = script();
  const std::size_t run = s.runs++;
  // The first sample is read only when there is one, so an empty run never touches the samples
  // pointer.
  record("run field12=" + std::to_string(field<std::int32_t>(params, 12)) + " samples=" + std::to_string(count) +
         " first=" + std::to_string(count > 0 ? samples[0] : 0.0f));
  auto* state = static_cast<FakeSession*>(session);
  // The flag and the text are set whatever status the run returns, so a failed run has them too.
  state->truncated = pick(s.truncated, run) != 0;
  state->text = s.text;
  return pick(s.statuses, run);
}

bool transcribe_was_truncated(const void* session) { return static_cast<const FakeSession*>(session)->truncated; }

// The pointer belongs to the session and holds until its next run or its release. Before the first
// run the text is empty.
const char* transcribe_full_text(const void* session) { return static_cast<const FakeSession*>(session)->text.c_str(); }

}  // extern "C"

// Opening and unloading show when the worker's loader ran the library at all, and that unloading
// is the last step of its release order.
__attribute__((constructor)) static void record_open() { record("opened"); }
// record() reads only the environment, not script(), so this works even when the static Script has
// already been destroyed.
__attribute__((destructor)) static void record_unload() { record("unloaded"); }
