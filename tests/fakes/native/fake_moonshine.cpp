// A stand-in for Moonshine's C API library, driven by the script file that
// MURMLET_FAKE_MOONSHINE_SCRIPT names, one directive a line:
//   version N                 what moonshine_get_version answers (default 30000)
//   load_status N             a negative handle from the load call (default: handle 3)
//   create_status N           a negative handle from create_stream (default: handle 5)
//   start_status N | stop_status N | transcribe_status N | add_status N
//   error_text CODE TEXT      moonshine_error_to_string(CODE); other codes answer null
//   record PATH               appends every call and what it was given to PATH
//   record_samples            add-audio records also add " first F last L min M max X" of the
//                             samples it was given (nothing more for an empty call)
//   line AFTER ID START DURATION COMPLETE TEXT
//                             a transcript line, reported once AFTER seconds of audio arrived;
//                             a later line with the same id replaces it; \xHH escapes in TEXT
//   invalid_count             the transcript claims lines but has none
//   abort_at N                aborts at the N-th add-audio call
//   hang_at N                 sleeps for good at the N-th add-audio call
//   hang_at_load PATH         writes its process id to PATH and sleeps for good in the load call
//   first_run_marker PATH     abort_at, hang_at and hang_at_load hold only while PATH does not
//                             exist; the process that reaches them creates it first, so a
//                             replacement process started after a crash runs the script to the end
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
  double after = 0;
  std::uint64_t id = 0;
  float start = 0;
  float duration = 0;
  int complete = 0;
  std::string text;
};

struct Script {
  std::int32_t version = 30000;
  std::int32_t load_status = 3;
  std::int32_t create_status = 5;
  std::int32_t start_status = 0;
  std::int32_t stop_status = 0;
  std::int32_t transcribe_status = 0;
  std::int32_t add_status = 0;
  std::map<std::int32_t, std::string> error_texts;
  std::string record;
  bool record_samples = false;
  std::vector<Line> lines;
  bool invalid_count = false;
  int abort_at = 0;
  int hang_at = 0;
  std::string hang_at_load;
  std::string first_run_marker;
};

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Script read_script() {
  Script script;
  const char* path = std::getenv("MURMLET_FAKE_MOONSHINE_SCRIPT");
  if (path == nullptr) return script;
  std::ifstream file(path);
  std::string row;
  while (std::getline(file, row)) {
    std::istringstream in(row);
    std::string key;
    in >> key;
    if (key == "version") in >> script.version;
    if (key == "load_status") in >> script.load_status;
    if (key == "create_status") in >> script.create_status;
    if (key == "start_status") in >> script.start_status;
    if (key == "stop_status") in >> script.stop_status;
    if (key == "transcribe_status") in >> script.transcribe_status;
    if (key == "add_status") in >> script.add_status;
    if (key == "invalid_count") script.invalid_count = true;
    if (key == "abort_at") in >> script.abort_at;
    if (key == "hang_at") in >> script.hang_at;
    if (key == "hang_at_load") in >> script.hang_at_load;
    if (key == "first_run_marker") in >> script.first_run_marker;
    if (key == "record") in >> script.record;
    if (key == "record_samples") script.record_samples = true;
    if (key == "error_text") {
      std::int32_t code = 0;
      in >> code;
      std::string text;
      std::getline(in >> std::ws, text);
      script.error_texts[code] = text;
    }
    if (key == "line") {
      Line line;
      in >> line.after >> line.id >> line.start >> line.duration >> line.complete;
      std::string text;
      std::getline(in >> std::ws, text);
      line.text = unescape(text);
      script.lines.push_back(line);
    }
  }
  return script;
}

Script& script() {
  static Script loaded = read_script();
  return loaded;
}

void record(const std::string& entry) {
  if (script().record.empty()) return;
  std::ofstream out(script().record, std::ios::app);
  out << entry << "\n";
}

// True for the process that reaches a fault first: it creates the marker (when one is named).
bool claim_first_run() {
  if (script().first_run_marker.empty()) return true;
  const int fd = ::open(script().first_run_marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

double seconds_added = 0;
int add_calls = 0;

struct TranscriptLine {
  const char* text;
  const float* audio_data;
  std::size_t audio_data_count;
  float start_time;
  float duration;
  std::uint64_t id;
  std::int8_t is_complete;
  std::int8_t is_updated;
  std::int8_t is_new;
  std::int8_t has_text_changed;
  std::int8_t have_speakers_changed;
  const void* speaker_spans;
  std::uint64_t speaker_span_count;
  std::uint32_t last_transcription_latency_ms;
  const void* words;
  std::uint64_t word_count;
};
struct Transcript {
  TranscriptLine* lines;
  std::uint64_t line_count;
};
struct Option {
  const char* name;
  const char* value;
};

std::vector<TranscriptLine> current_lines;
std::vector<std::string> current_texts;
Transcript current{};

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT std::int32_t moonshine_get_version() { return script().version; }

// Built once more without this entry, as a runtime that lacks one.
#ifndef FAKE_MOONSHINE_WITHOUT_ERROR_TEXT
FAKE_EXPORT const char* moonshine_error_to_string(std::int32_t code) {
  auto found = script().error_texts.find(code);
  return found == script().error_texts.end() ? nullptr : found->second.c_str();
}
#endif

FAKE_EXPORT std::int32_t moonshine_load_transcriber_from_files(const char* path, std::uint32_t arch,
                                                               const Option* options, std::uint64_t count,
                                                               std::int32_t version) {
  std::ostringstream entry;
  entry << "load " << path << " arch " << arch << " api " << version << " options " << count;
  for (std::uint64_t i = 0; i < count; ++i) entry << " " << options[i].name << "=" << options[i].value;
  record(entry.str());
  if (!script().hang_at_load.empty() && claim_first_run()) {
    std::ofstream(script().hang_at_load) << ::getpid() << "\n";
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return script().load_status;
}

FAKE_EXPORT void moonshine_free_transcriber(std::int32_t transcriber) {
  record("free_transcriber " + std::to_string(transcriber));
}

FAKE_EXPORT std::int32_t moonshine_create_stream(std::int32_t transcriber, std::uint32_t flags) {
  record("create_stream " + std::to_string(transcriber) + " flags " + std::to_string(flags));
  return script().create_status;
}

FAKE_EXPORT std::int32_t moonshine_free_stream(std::int32_t, std::int32_t stream) {
  record("free_stream " + std::to_string(stream));
  return 0;
}

FAKE_EXPORT std::int32_t moonshine_start_stream(std::int32_t, std::int32_t stream) {
  record("start_stream " + std::to_string(stream));
  return script().start_status;
}

FAKE_EXPORT std::int32_t moonshine_stop_stream(std::int32_t, std::int32_t stream) {
  record("stop_stream " + std::to_string(stream));
  return script().stop_status;
}

FAKE_EXPORT std::int32_t moonshine_transcribe_add_audio_to_stream(std::int32_t, std::int32_t, const float* samples,
                                                                  std::uint64_t count, std::int32_t rate,
                                                                  std::uint32_t flags) {
  ++add_calls;
  const bool fault = (script().abort_at != 0 && add_calls == script().abort_at) ||
                     (script().hang_at != 0 && add_calls == script().hang_at);
  if (fault && claim_first_run()) {
    if (script().abort_at == add_calls) std::abort();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::ostringstream entry;
  entry << "add " << count << " rate " << rate << " flags " << flags;
  if (script().record_samples && count > 0) {
    const auto [low, high] = std::minmax_element(samples, samples + count);
    entry << " first " << samples[0] << " last " << samples[count - 1] << " min " << *low << " max " << *high;
  }
  record(entry.str());
  if (script().add_status != 0) return script().add_status;
  seconds_added += static_cast<double>(count) / rate;
  return 0;
}

FAKE_EXPORT std::int32_t moonshine_transcribe_stream(std::int32_t, std::int32_t, std::uint32_t flags,
                                                     Transcript** out) {
  record("transcribe flags " + std::to_string(flags));
  if (script().transcribe_status != 0) return script().transcribe_status;
  if (script().invalid_count) {
    current = Transcript{nullptr, 3};
    *out = &current;
    return 0;
  }
  // The latest arrived version of each line, in the order the ids first appear.
  std::vector<const Line*> shown;
  for (const Line& line : script().lines) {
    if (line.after > seconds_added + 1e-9) continue;
    bool replaced = false;
    for (auto& earlier : shown) {
      if (earlier->id == line.id) {
        earlier = &line;
        replaced = true;
      }
    }
    if (!replaced) shown.push_back(&line);
  }
  current_texts.clear();
  current_lines.clear();
  for (const Line* line : shown) current_texts.push_back(line->text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    TranscriptLine line{};
    line.text = current_texts[i].c_str();
    line.start_time = shown[i]->start;
    line.duration = shown[i]->duration;
    line.id = shown[i]->id;
    line.is_complete = static_cast<std::int8_t>(shown[i]->complete);
    current_lines.push_back(line);
  }
  current = Transcript{current_lines.data(), current_lines.size()};
  *out = &current;
  return 0;
}
