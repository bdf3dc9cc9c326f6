// Media import on a Runtime of its own: real files in the test's folders, Debian's ffmpeg on
// fixtures that ffmpeg itself makes, and small shell scripts in its place for what a real
// conversion cannot be made to do (exit with a failure, die by a signal, hang, write past the
// size limit, leave a child holding its error stream).
#include "features/recording/media_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "audio/saved_wav.h"
#include "base/clock.h"
#include "media_support/converter_lookup.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "platform/child_process.h"
#include "resources/resource_state.h"
#include "shell/app.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::kProcessWaitBound;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Runs a program to its end; its exit code, or -1 when it could not start or died by a signal.
int run_program(const std::string& program, std::vector<std::string> arguments) {
  auto child = platform::spawn_child({.program = program, .arguments = std::move(arguments)});
  if (!child) return -1;
  auto ended = platform::wait_for_child(*child);
  if (!ended || !ended->exit_code) return -1;
  return *ended->exit_code;
}

// Makes a file with Debian's ffmpeg from one of its generated sources.
void make_with_ffmpeg(const fs::path& output, std::vector<std::string> arguments) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  all.push_back(output.native());
  ASSERT_EQ(run_program("ffmpeg", std::move(all)), 0) << "ffmpeg could not make " << output;
}

// Two seconds of a stereo 44.1 kHz tone in AAC, as a phone's recorder saves it.
void make_stereo_m4a(const fs::path& output) {
  make_with_ffmpeg(output,
                   {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=44100", "-ac", "2", "-c:a", "aac"});
}

// One second of a test picture without any sound.
void make_video_only_mp4(const fs::path& output) {
  make_with_ffmpeg(output, {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10", "-c:v", "mpeg4"});
}

bool process_exists(const std::string& pid) { return !pid.empty() && fs::exists("/proc/" + pid); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Whether a wait on `clock` is due exactly `delay` from now: a sleep of that length has begun.
bool waiter_due_in(const ManualClock& clock, Duration delay) {
  std::scoped_lock hold(clock.state->mutex);
  for (const detail::ManualWaiter& waiter : clock.state->waiters) {
    if (waiter.deadline == clock.state->now + delay) return true;
  }
  return false;
}

// An import running on a thread of its own, for the tests that act while it converts.
struct BackgroundImport {
  std::optional<ManualClock> manual;
  std::atomic<bool> done = false;
  std::optional<Result<MeetingDetail>> result;
  std::thread thread;

  BackgroundImport(Runtime& runtime, std::string path, std::optional<ManualClock> manual_clock)
      : manual(std::move(manual_clock)) {
    Clock clock = manual ? Clock(*manual) : system_clock();
    thread = std::thread([this, &runtime, path = std::move(path), clock = std::move(clock)] {
      result = import_media_file(runtime, path, clock);
      done = true;
    });
  }
  BackgroundImport(const BackgroundImport&) = delete;
  BackgroundImport& operator=(const BackgroundImport&) = delete;
  ~BackgroundImport() { finish(); }

  // Joins the import. One that has not ended as the test meant is run out on its manual clock.
  void finish() {
    while (manual && !done) {
      advance(*manual, 60s);
      std::this_thread::yield();
    }
    if (thread.joinable()) thread.join();
  }
};

struct MediaImportTest : testing::RuntimeFixture {
  testing::FreshResourceState resources;
  fs::path media_folder;
  fs::path wav_fixture;
  fs::path pid_file;
  std::optional<ScopedEnv> ffmpeg_variable;
  std::optional<ScopedEnv> empty_path;
  int scripts = 0;

  void SetUp() override {
    RuntimeFixture::SetUp();
    media_folder = temp / "media";
    fs::create_directories(media_folder);
    pid_file = temp / "ffmpeg.pid";
    // A second of converted audio, as FFmpeg writes it.
    wav_fixture = temp / "converted.wav";
    std::vector<double> samples(16'000, 0.25);
    testing::write_wav_file(wav_fixture, 16'000, 1, testing::WavEncoding::Pcm16, samples);
    // The real ffmpeg is found on the PATH unless a test puts its own in place.
    ffmpeg_variable.emplace("MURMLET_FFMPEG", nullptr);
  }

  fs::path meetings_folder() const { return temp / "data" / "meetings"; }

  // A stand-in for FFmpeg: a shell script that notes its process id, finds the output path (the
  // last argument) in $out and runs `body`.
  fs::path fake_ffmpeg(std::string_view body, mode_t mode = 0755) {
    fs::path script = temp / fmt::format("fake-ffmpeg-{}", ++scripts);
    write_file(script,
               fmt::format("#!/bin/sh\necho $$ > '{}'\nfor out in \"$@\"; do :; done\n{}\n", pid_file.native(), body));
    fs::permissions(script, static_cast<fs::perms>(mode));
    return script;
  }
  void use_ffmpeg(const fs::path& executable) { ffmpeg_variable.emplace("MURMLET_FFMPEG", executable.c_str()); }

  fs::path media_file(std::string_view name, std::string_view bytes = "media bytes") {
    fs::path path = media_folder / name;
    write_file(path, bytes);
    return path;
  }

  std::string fake_pid() const { return fs::exists(pid_file) ? trimmed(read_file(pid_file)) : std::string(); }

  std::vector<std::string> record_ids() const {
    std::vector<std::string> ids;
    for (const std::string& name : names_in(meetings_folder())) {
      if (name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
    }
    return ids;
  }

  MeetingRecord only_record() {
    std::vector<std::string> ids = record_ids();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return {};
    auto record = load_meeting_record(runtime->meetings, ids.front());
    EXPECT_TRUE(record.has_value()) << record.error().message;
    return record.value_or(MeetingRecord{});
  }

  std::uint64_t media_busy_count() const {
    return testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::MediaSupport)]->load();
  }

  // Runs `body` on the app-state publishes of the import, on the importing thread.
  shell::ListenerId on_app_state(std::function<void()> body) {
    return shell::listen_event(shell::event_sink(shell.app()), std::string(kAppStateEvent),
                               [body = std::move(body)](std::string_view) { body(); });
  }

  // Whether the import's FFmpeg has written its output and the watch sleeps on `manual`, before
  // the import ended.
  bool wait_until_converting(const BackgroundImport& import, const ManualClock& manual) {
    auto converting = [&] {
      std::vector<std::string> ids = record_ids();
      return ids.size() == 1 && fs::exists(meetings_folder() / (ids.front() + ".import.wav")) &&
             waiter_due_in(manual, kMediaImportPollInterval);
    };
    if (!eventually([&] { return import.done || converting(); }, kProcessWaitBound)) return false;
    return !import.done;
  }

  // What no path of an import may leave behind: FFmpeg running or its error reader.
  void expect_nothing_left_running() {
    EXPECT_FALSE(process_exists(fake_pid())) << "FFmpeg still runs as process " << fake_pid();
    EXPECT_EQ(testing::threads_named_soon("ffmpeg-drain", 0), 0) << "the reader of FFmpeg's errors still runs";
  }
};

// A FIFO that a stand-in's child reads one line from; writing the line lets the child end.
struct ReleaseLine {
  fs::path fifo;
  bool released = false;

  explicit ReleaseLine(fs::path path) : fifo(std::move(path)) { EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0); }
  ReleaseLine(const ReleaseLine&) = delete;
  ReleaseLine& operator=(const ReleaseLine&) = delete;
  // Waits for the reader to open the FIFO, then writes the line.
  void release(int extra_flags = 0) {
    if (released) return;
    released = true;
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC | extra_flags);
    if (fd < 0) return;
    EXPECT_EQ(write(fd, "\n", 1), 1);
    close(fd);
  }
  // A test that stopped early does not leave the reader waiting, if it has come so far.
  ~ReleaseLine() { release(O_NONBLOCK); }
};

TEST(MediaImportTitle, IsTheFileNameWithoutItsLastExtension) {
  struct Case {
    std::string file_name;
    std::string title;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\xC3\xA9";
  std::string first_accented;
  for (int i = 0; i < 10; ++i) first_accented += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"Weekly sync.m4a", "Weekly sync"},
      {"  .mp4", std::string(kDefaultImportTitle)},
      {" \t.mp4", std::string(kDefaultImportTitle)},
      {".hidden", ".hidden"},
      {".hidden.mp4", ".hidden"},
      {"a.b.c.wav", "a.b.c"},
      {"no extension", "no extension"},
      {"  padded  .m4a", "  padded  "},
      {std::string(250, 'x') + ".m4a", std::string(200, 'x')},
      // Characters are counted, not bytes: 210 characters in 230 bytes keep 200 characters.
      {std::string(190, 'a') + accented + ".m4a", std::string(190, 'a') + first_accented},
      {"caf\xE9 notes.m4a", "caf" + replacement + " notes"},
      {"tab\there.m4a", "tab\there"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_import_title(fs::path("/media") / c.file_name), c.title) << c.file_name;
  }
}

TEST_F(MediaImportTest, ConvertsTheFirstAudioStreamIntoTheMeetingsMixedTrack) {
  const fs::path source = media_folder / "-Caf\xC3\xA9 weekly sync.m4a";
  make_stereo_m4a(source);
  // Chosen through a link: the meeting keeps the file the link leads to, and its name.
  const fs::path link = media_folder / "latest.m4a";
  fs::create_symlink(source, link);

  std::vector<std::string> seen_while_importing;
  shell::ListenerId listener = on_app_state([&] {
    if (!seen_while_importing.empty()) return;
    seen_while_importing.push_back(only_record().detail.status);
    seen_while_importing.push_back(std::to_string(media_busy_count()));
  });
  auto imported = import_media_file(*runtime, link.native());
  shell::unlisten_event(shell::event_sink(shell.app()), listener);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;

  EXPECT_EQ(seen_while_importing, (std::vector<std::string>{"importing", "1"}));
  EXPECT_EQ(media_busy_count(), 0u);
  const fs::path mixed = meetings_folder() / (imported->id + ".wav");
  auto seconds = inspect_meeting_wav(mixed);
  ASSERT_TRUE(seconds.has_value()) << seconds.error().message;
  EXPECT_NEAR(*seconds, 2.0, 0.05);
  EXPECT_EQ(imported->status, "ready");
  EXPECT_EQ(imported->duration_seconds, *seconds);
  EXPECT_TRUE(imported->has_audio);
  EXPECT_EQ(imported->source, "import");
  EXPECT_EQ(imported->title, "-Caf\xC3\xA9 weekly sync");
  EXPECT_FALSE(imported->error.has_value());

  MeetingRecord stored = only_record();
  EXPECT_EQ(stored.detail.status, "ready");
  EXPECT_EQ(stored.detail.duration_seconds, *seconds);
  EXPECT_EQ(stored.source_media, source);
  EXPECT_FALSE(stored.title_user_edited);
  EXPECT_EQ(names_in(meetings_folder()), (std::vector<std::string>{imported->id + ".json", imported->id + ".wav"}));

  auto reader = open_wav_sample_reader(mixed);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  EXPECT_EQ(reader->sample_rate, 16'000u);
  EXPECT_EQ(reader->channels, 1u);
  EXPECT_EQ(reader->bits_per_sample, 16u);
  EXPECT_EQ(reader->sample_kind, WavSampleKind::Integer);
  float loudest = 0;
  while (auto sample = next_wav_sample(*reader)) {
    ASSERT_TRUE(sample->has_value());
    loudest = std::max(loudest, std::abs(**sample));
  }
  // The tone is an eighth of full scale; AAC and the mix to one channel keep most of it.
  EXPECT_GT(loudest, 0.05f) << "the tone did not come through";
  expect_nothing_left_running();
}

TEST_F(MediaImportTest, RunsTheConfiguredConverterWithTheFixedArgumentsAndNoInputOrOutput) {
  const fs::path arguments_file = temp / "arguments.txt";
  const fs::path streams_file = temp / "streams.txt";
  const fs::path converter =
      fake_ffmpeg(fmt::format("for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '{0}'\n"
                              "if IFS= read -r line; then echo input; else echo end-of-input; fi > '{1}'\n"
                              "input=$(readlink /proc/$$/fd/0)\n"
                              "output=$(readlink /proc/$$/fd/1)\n"
                              "printf '%s\\n%s\\n' \"$input\" \"$output\" >> '{1}'\n"
                              "cp '{2}' \"$out\"",
                              arguments_file.native(), streams_file.native(), wav_fixture.native()));
  // The converter the user chose comes before anything else.
  write_file(temp / "data" / std::string(kConverterConfigFileName), fmt::format("\"{}\"", converter.native()));
  use_ffmpeg(temp / "not-this-one");
  const fs::path source = media_file("-x.m4a");

  auto imported = import_media_file(*runtime, source.native());
  ASSERT_TRUE(imported.has_value()) << imported.error().message;

  const fs::path output = meetings_folder() / (imported->id + ".import.wav");
  const std::vector<std::string> expected = {
      "-hide_banner", "-loglevel", "error",         "-nostdin", "-y",    "-protocol_whitelist",
      "file,pipe",    "-i",        source.native(), "-map",     "0:a:0", "-vn",
      "-ac",          "1",         "-ar",           "16000",    "-c:a",  "pcm_s16le",
      "-f",           "wav",       output.native()};
  std::vector<std::string> recorded;
  std::istringstream lines(read_file(arguments_file));
  for (std::string line; std::getline(lines, line);) recorded.push_back(line);
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(read_file(streams_file), "end-of-input\n/dev/null\n/dev/null\n");
  EXPECT_EQ(imported->status, "ready");
  EXPECT_FALSE(fs::exists(output));
  expect_nothing_left_running();
}

// How an import ends for each kind of file and converter: the answer, the record's status (none
// when no record may exist) and the files the meetings folder keeps.
TEST_F(MediaImportTest, EndsEachFileAndConverterAsItShould) {
  enum class Kept { Nothing, Record, RecordAndAudio };
  struct Case {
    std::string name;
    std::function<std::string(MediaImportTest&)> prepare;  // the path to import
    std::optional<std::string> message;                    // none: the import succeeds
    std::optional<std::string> status;                     // none: no record exists
    Kept kept = Kept::Record;
  };
  const std::string copy_converted = "cp '" + wav_fixture.native() + "' \"$out\"";
  const std::vector<Case> cases = {
      {"a folder", [](MediaImportTest& t) { return t.media_folder.native(); }, std::string(kImportSourceSizeMessage),
       std::nullopt, Kept::Nothing},
      {"an empty file", [](MediaImportTest& t) { return t.media_file("empty.m4a", "").native(); },
       std::string(kImportSourceSizeMessage), std::nullopt, Kept::Nothing},
      {"one byte over 32 GiB",
       [](MediaImportTest& t) {
         fs::path path = t.media_file("huge.mkv");
         fs::resize_file(path, kMaxImportSourceBytes + 1);
         return path.native();
       },
       std::string(kImportSourceSizeMessage), std::nullopt, Kept::Nothing},
      {"exactly 32 GiB",
       [copy_converted](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg(copy_converted));
         fs::path path = t.media_file("largest.mkv");
         fs::resize_file(path, kMaxImportSourceBytes);
         return path.native();
       },
       std::nullopt, "ready", Kept::RecordAndAudio},
      {"a missing file", [](MediaImportTest& t) { return (t.media_folder / "gone.m4a").native(); },
       "Cannot open the selected media file: No such file or directory", std::nullopt, Kept::Nothing},
      {"a link that leads nowhere",
       [](MediaImportTest& t) {
         fs::path link = t.media_folder / "dangling.m4a";
         fs::create_symlink(t.media_folder / "gone.m4a", link);
         return link.native();
       },
       "Cannot open the selected media file: No such file or directory", std::nullopt, Kept::Nothing},
      {"a path cut short by a NUL",
       [](MediaImportTest& t) { return t.media_file("real.m4a").native() + std::string(1, '\0') + "/other"; },
       "Cannot open the selected media file: Invalid argument", std::nullopt, Kept::Nothing},
      {"a name with a tab", [](MediaImportTest& t) { return t.media_file("tab\there.m4a").native(); },
       "Meeting titles must contain 1\u20131,024 bytes without control characters.", std::nullopt, Kept::Nothing},
      {"a name with a line break", [](MediaImportTest& t) { return t.media_file("two\nlines.m4a").native(); },
       "Meeting titles must contain 1\u20131,024 bytes without control characters.", std::nullopt, Kept::Nothing},
      // A record stores its source path as UTF-8 text: such a file cannot become a meeting, and
      // nothing of it stays behind.
      {"a name that is not UTF-8",
       [copy_converted](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg(copy_converted));
         return t.media_file("caf\xE9.m4a").native();
       },
       "Could not serialize app data.", std::nullopt, Kept::Nothing},
      {"an update restart under way",
       [](MediaImportTest& t) {
         (*lock_resource_state())->restarting_for_update = true;
         return t.media_file("sync.m4a").native();
       },
       "Murmlet is restarting to install an update.", std::nullopt, Kept::Nothing},
      {"a video without sound",
       [](MediaImportTest& t) {
         fs::path path = t.media_folder / "screen.mp4";
         make_video_only_mp4(path);
         return path.native();
       },
       std::string(kImportDecodeMessage), "failed"},
      {"a converter that fails",
       [](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg("printf RIFF > \"$out\"\nexit 1"));
         return t.media_file("sync.m4a").native();
       },
       std::string(kImportDecodeMessage), "failed"},
      {"a converter killed by a signal",
       [](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg("printf RIFF > \"$out\"\nkill -KILL $$"));
         return t.media_file("sync.m4a").native();
       },
       std::string(kImportDecodeMessage), "failed"},
      {"a converter that cannot run",
       [copy_converted](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg(copy_converted, 0644));
         return t.media_file("sync.m4a").native();
       },
       "Cannot start FFmpeg: Permission denied", "failed"},
      {"no FFmpeg anywhere",
       [](MediaImportTest& t) {
         fs::create_directories(t.temp / "empty-path");
         t.empty_path.emplace("PATH", (t.temp / "empty-path").c_str());
         return t.media_file("sync.m4a").native();
       },
       std::string(kFfmpegRequiredMessage), "failed"},
      {"output past 2 GiB",
       [](MediaImportTest& t) {
         t.use_ffmpeg(
             t.fake_ffmpeg(fmt::format("truncate -s {} \"$out\"\nexec sleep 1000000", kMaxImportedAudioBytes + 1)));
         return t.media_file("sync.m4a").native();
       },
       std::string(kImportSizeLimitMessage), "failed"},
      {"output that is no WAV",
       [](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg("echo 'not audio' > \"$out\""));
         return t.media_file("sync.m4a").native();
       },
       "Meeting audio has an incomplete WAV header.", "failed"},
      {"a WAV with an empty data chunk",
       [](MediaImportTest& t) {
         fs::path empty = t.temp / "empty.wav";
         testing::write_wav_file(empty, 16'000, 1, testing::WavEncoding::Pcm16, {});
         t.use_ffmpeg(t.fake_ffmpeg("cp '" + empty.native() + "' \"$out\""));
         return t.media_file("sync.m4a").native();
       },
       std::string(kImportNoAudioMessage), "failed"},
      {"a meeting that has its audio already",
       [copy_converted](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg(copy_converted + "\ncp \"$out\" \"${out%.import.wav}.wav\""));
         return t.media_file("sync.m4a").native();
       },
       std::string(kImportExistingAudioMessage), "failed", Kept::RecordAndAudio},
      {"50 MiB of error messages",
       [copy_converted](MediaImportTest& t) {
         t.use_ffmpeg(t.fake_ffmpeg("head -c 52428800 /dev/zero >&2\n" + copy_converted));
         return t.media_file("sync.m4a").native();
       },
       std::nullopt, "ready", Kept::RecordAndAudio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names_in(meetings_folder())) fs::remove_all(meetings_folder() / name);
    fs::remove(pid_file);
    testing::FreshResourceState::reset();
    ffmpeg_variable.emplace("MURMLET_FFMPEG", nullptr);
    empty_path.reset();
    fs::remove(temp / "data" / std::string(kConverterConfigFileName));

    const std::string path = c.prepare(*this);
    auto imported = import_media_file(*runtime, path);
    empty_path.reset();

    if (c.message) {
      ASSERT_FALSE(imported.has_value()) << "imported as " << imported->status;
      EXPECT_EQ(imported.error().message, *c.message);
    } else {
      ASSERT_TRUE(imported.has_value()) << imported.error().message;
      EXPECT_EQ(imported->status, "ready");
      EXPECT_TRUE(imported->has_audio);
    }
    EXPECT_EQ(media_busy_count(), 0u);
    EXPECT_TRUE((*lock(*runtime->meetings.operations))->empty());
    expect_nothing_left_running();

    std::vector<std::string> ids = record_ids();
    if (!c.status) {
      EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids.front();
    MeetingRecord stored = only_record();
    EXPECT_EQ(stored.detail.status, *c.status);
    EXPECT_EQ(stored.detail.error, c.message);
    std::vector<std::string> expected_files = {id + ".json"};
    if (c.kept == Kept::RecordAndAudio) expected_files.push_back(id + ".wav");
    EXPECT_EQ(names_in(meetings_folder()), expected_files);
  }
}

TEST_F(MediaImportTest, StopsAConversionThatRunsPastFifteenMinutes) {
  use_ffmpeg(fake_ffmpeg("printf RIFF > \"$out\"\nexec sleep 1000000"));
  const fs::path source = media_file("sync.m4a");
  ManualClock manual = make_manual_clock();
  BackgroundImport import(*runtime, source.native(), manual);

  ASSERT_TRUE(wait_until_converting(import, manual)) << "FFmpeg did not start writing";
  const std::string id = record_ids().front();
  const std::string pid = fake_pid();

  // Exactly the limit is still within it: the watch goes on.
  advance(manual, kMediaImportTimeLimit);
  ASSERT_TRUE(eventually([&] { return import.done || waiter_due_in(manual, kMediaImportPollInterval); }))
      << "the watch did not take its next turn";
  EXPECT_FALSE(import.done) << "stopped at exactly 900 s";
  EXPECT_TRUE(process_exists(pid));

  advance(manual, kMediaImportPollInterval);
  ASSERT_TRUE(eventually([&] { return import.done.load(); })) << "the import did not end past the limit";
  import.finish();

  ASSERT_FALSE(import.result->has_value());
  EXPECT_EQ(import.result->error().message, kImportTimeLimitMessage);
  EXPECT_EQ(only_record().detail.status, "failed");
  EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{id + ".json"});
  expect_nothing_left_running();
}

TEST_F(MediaImportTest, LetsTheConvertedFileReachExactlyTwoGibibytes) {
  ReleaseLine line(temp / "release");
  use_ffmpeg(fake_ffmpeg(
      fmt::format("truncate -s {} \"$out\"\nread line < '{}'\nexit 0", kMaxImportedAudioBytes, line.fifo.native())));
  const fs::path source = media_file("sync.m4a");
  ManualClock manual = make_manual_clock();
  BackgroundImport import(*runtime, source.native(), manual);
  ASSERT_TRUE(wait_until_converting(import, manual)) << "FFmpeg did not start writing";
  const std::string id = record_ids().front();
  const fs::path output = meetings_folder() / (id + ".import.wav");
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code error;
        return fs::file_size(output, error) == kMaxImportedAudioBytes;
      },
      kProcessWaitBound))
      << "FFmpeg did not write its 2 GiB";

  // The next turn reads exactly the limit and watches on.
  advance(manual, kMediaImportPollInterval);
  ASSERT_TRUE(eventually([&] { return import.done || waiter_due_in(manual, kMediaImportPollInterval); }))
      << "the watch did not take its next turn";
  ASSERT_FALSE(import.done) << import.result->error().message;

  // FFmpeg ends well, but its zeros are no WAV: the converted file is removed.
  const std::string pid = fake_pid();
  line.release();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string stat = fs::exists("/proc/" + pid + "/stat") ? read_file("/proc/" + pid + "/stat") : "";
        const std::size_t name_end = stat.rfind(')');
        return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "Z";
      },
      kProcessWaitBound))
      << "FFmpeg did not exit";
  advance(manual, kMediaImportPollInterval);
  ASSERT_TRUE(eventually([&] { return import.done.load(); })) << "the import did not see FFmpeg's exit";
  import.finish();

  ASSERT_FALSE(import.result->has_value());
  EXPECT_EQ(import.result->error().message, "Meeting audio must be a valid RIFF or RF64 WAV file.");
  EXPECT_EQ(only_record().detail.status, "failed");
  EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{id + ".json"});
  expect_nothing_left_running();
}

TEST_F(MediaImportTest, CancelDuringTheConversionStopsFfmpegAtTheNextTurn) {
  use_ffmpeg(fake_ffmpeg("printf RIFF > \"$out\"\nexec sleep 1000000"));
  const fs::path source = media_file("sync.m4a");
  ManualClock manual = make_manual_clock();
  BackgroundImport import(*runtime, source.native(), manual);
  ASSERT_TRUE(wait_until_converting(import, manual)) << "FFmpeg did not start writing";
  const std::string id = record_ids().front();

  auto cancelled = cancel_meeting_operation(runtime->meetings, id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
  const MeetingRecord as_cancelled = only_record();
  ASSERT_EQ(as_cancelled.detail.status, "cancelled");

  // The sleep that was under way ends, and no further time needs to pass.
  advance(manual, kMediaImportPollInterval);
  ASSERT_TRUE(eventually([&] { return import.done.load(); })) << "the import went on after its turn saw the cancel";
  import.finish();

  ASSERT_FALSE(import.result->has_value());
  EXPECT_EQ(import.result->error().message, kImportCancelledMessage);
  EXPECT_EQ(only_record(), as_cancelled);
  EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{id + ".json"});
  EXPECT_TRUE((*lock(*runtime->meetings.operations))->empty());
  expect_nothing_left_running();
}

TEST_F(MediaImportTest, CancelBeforeFfmpegStartsLeavesTheRecordAsTheCancelWroteIt) {
  use_ffmpeg(fake_ffmpeg("cp '" + wav_fixture.native() + "' \"$out\""));
  const fs::path source = media_file("sync.m4a");
  // The first publish shows the new record; the user cancels it right then.
  std::optional<Result<void>> cancelled;
  shell::ListenerId listener = on_app_state([&] {
    if (!cancelled) cancelled = cancel_meeting_operation(runtime->meetings, record_ids().front());
  });
  auto imported = import_media_file(*runtime, source.native());
  shell::unlisten_event(shell::event_sink(shell.app()), listener);

  ASSERT_TRUE(cancelled && cancelled->has_value()) << "the cancel did not run or failed";
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().message, kImportCancelledMessage);
  MeetingRecord stored = only_record();
  EXPECT_EQ(stored.detail.status, "cancelled");
  EXPECT_EQ(stored.detail.error, std::string(kOperationCancelledNotice));
  EXPECT_FALSE(fs::exists(pid_file)) << "FFmpeg was started";
  EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{stored.detail.id + ".json"});
  EXPECT_EQ(media_busy_count(), 0u);
}

TEST_F(MediaImportTest, CancelAfterTheConversionRemovesTheConvertedFile) {
  // FFmpeg converts and exits, but a child it left behind holds its error stream until the test
  // lets it go: the import has then finished watching and waits for the stream's end before it
  // checks the converted file. The cancel lands in that wait.
  ReleaseLine line(temp / "release");
  use_ffmpeg(fake_ffmpeg("cp '" + wav_fixture.native() + "' \"$out\"\n( read line < '" + line.fifo.native() +
                         "' ) &\nexit 0"));
  const fs::path source = media_file("sync.m4a");
  BackgroundImport import(*runtime, source.native(), std::nullopt);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string pid = fake_pid();
        return import.done || (!pid.empty() && !process_exists(pid));
      },
      kProcessWaitBound))
      << "FFmpeg was not reaped";
  ASSERT_FALSE(import.done) << "the import did not wait for the end of FFmpeg's error stream";
  const std::string id = record_ids().front();
  EXPECT_TRUE(fs::exists(meetings_folder() / (id + ".import.wav")));

  auto cancelled = cancel_meeting_operation(runtime->meetings, id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
  const MeetingRecord as_cancelled = only_record();
  line.release();
  import.finish();

  ASSERT_FALSE(import.result->has_value());
  EXPECT_EQ(import.result->error().message, kImportCancelledMessage);
  EXPECT_EQ(only_record(), as_cancelled);
  EXPECT_EQ(names_in(meetings_folder()), std::vector<std::string>{id + ".json"});
  expect_nothing_left_running();
}

}  // namespace
}  // namespace murmlet
