// run_diarization_process and label_meeting_speakers against the stand-in worker, copied as
// "Murmlet" so that it is found as the application is: the driver in the copy runs them, the
// worker it starts follows the plan beside its audio (tests/fakes/fake_diarization_worker.cpp).
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "json/json.h"
#include "recognition/shared/segment.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A silent 16-bit mono WAV of `frames` frames; the samples are a hole in the file, so that ten
// hours take no room.
void write_silent_wav(const fs::path& path, std::uint64_t frames, std::uint32_t rate = 16'000) {
  // Two bytes a frame, since the header declares one 16-bit channel: 48,000 frames make 96,000
  // bytes, which is 3 s at 16 kHz.
  const std::uint64_t data_bytes = frames * 2;
  // Both lambdas write little-endian, as RIFF wants, and drop the bits above their width. The
  // longest track here, ten hours at 16 kHz, has 1,152,000,000 data bytes and so still fits the
  // 32-bit size fields.
  auto u32 = [](std::uint64_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8)}; };
  // The header is 44 bytes long. The RIFF size leaves out the first 8 of them, hence 36 plus the
  // data.
  const std::string header = "RIFF" + u32(36 + data_bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
                             u32(rate * 2) + u16(2) + u16(16) + "data" + u32(data_bytes);
  testing::write_file(path, header);
  // Growing the file after the header is written makes the rest read as zeros, which is silence in
  // 16-bit PCM.
  fs::resize_file(path, header.size() + data_bytes);
}

// One line of the ".starts" file, split at tabs: field 1 is the argument count, fields 2 to 4 the
// descriptors, field 5 the count of others, and the arguments run from field 6 to the end. Field 0
// is not kept.
struct WorkerStart {
  std::size_t argument_count = 0;
  std::vector<std::string> descriptors;  // where 0, 1 and 2 lead
  std::size_t other_descriptors = 0;
  std::vector<std::string> arguments;
};

// Returns one entry per line of the file beside the track. When that file does not exist the
// stream fails to open, the loop does not run and the list is empty, which is how the tests see
// that no worker was started.
std::vector<WorkerStart> starts_of(const fs::path& audio) {
  std::vector<WorkerStart> starts;
  std::ifstream in(audio.native() + ".starts");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Cuts at each tab and keeps empty fields, so that the positions stay fixed. For "a<tab>b" the
    // loop stores "a" and moves on to 2; the last field has no tab after it and is added below the
    // loop.
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      fields.push_back(line.substr(at, tab - at));
    }
    fields.push_back(line.substr(at));
    // A line that is too short throws from at() and fails the test. Braced initializers run in
    // order, so at(5) has already shown that there are at least six fields when begin() + 6 is
    // formed.
    WorkerStart start{.argument_count = std::stoul(fields.at(1)),
                      .descriptors = {fields.at(2), fields.at(3), fields.at(4)},
                      .other_descriptors = std::stoul(fields.at(5)),
                      .arguments = {fields.begin() + 6, fields.end()}};
    starts.push_back(start);
  }
  return starts;
}

// The copied program, a data folder and a track.
struct Sandbox {
  // Has to come first: the paths below are built from it, and members are initialized in the order
  // of their declaration.
  TempDir temp;
  fs::path app = temp / "app";
  fs::path data = temp / "data";
  fs::path models = temp / "models";
  fs::path audio = temp / "track.wav";

  // Makes app and data but neither the models folder nor data/temp. The models path is only handed
  // on as text, and the missing temp folder lets a test see whether a run got as far as creating
  // it.
  Sandbox() {
    fs::create_directories(app);
    fs::create_directories(data);
    fs::copy_file(FAKE_DIARIZATION_WORKER_BINARY, app / "Murmlet");
    write_silent_wav(audio, 48'000);  // 3 s
  }

  // Must be called before drive(), as the worker looks for its instructions once it runs. For
  // track.wav the file is track.wav.plan.
  void plan(const fs::path& track, const std::string& text) const {
    testing::write_file(track.native() + ".plan", text);
  }

  // Runs the copied program once and returns the JSON it wrote to result.json. The defaults are
  // given as key=value arguments and the caller's settings follow them, so a case can pass
  // "models=-" after the default models entry.
  json::Value drive(const std::vector<std::string>& settings) const {
    std::vector<std::string> argv = {(app / "Murmlet").native(),      "--drive",
                                     (temp / "result.json").native(), "data=" + data.native(),
                                     "models=" + models.native(),     "audio=" + audio.native()};
    argv.insert(argv.end(), settings.begin(), settings.end());
    // A non-zero exit is recorded together with what the program printed, and the result is read
    // all the same.
    const testing::ProgramRun run = testing::run_program(app / "Murmlet", argv);
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    return json::Value::parse(testing::read_file(temp / "result.json"));
  }

  // What labelling leaves behind: the shared temp folder, empty.
  void expect_nothing_left(const json::Value& result) const {
    EXPECT_EQ(testing::names_in(data / "temp"), std::vector<std::string>{});
    EXPECT_EQ(result["alive"], false) << "the worker outlived the run";
  }
};

// The second turn ends at 3.0, exactly the length of the sandbox's 48,000-frame track, so both
// turns lie within the audio.
const std::string kTwoVoices =
    R"({"version":1,"turns":[{"start":0,"end":1.5,"speaker":0},{"start":1.5,"end":3.0,"speaker":1}]})";

// The successful run, checked from both sides: the turns that come back to the caller, and what
// the worker saw of its own start (arguments, descriptors, output path).
TEST(DiarizationProcess, StartsTheWorkerWithFourArgumentsInAPrivateWorkFolder) {
  Sandbox sandbox;
  sandbox.plan(sandbox.audio, "output\n" + kTwoVoices);
  const json::Value result = sandbox.drive({});
  ASSERT_TRUE(result.contains("turns")) << result.dump();
  EXPECT_EQ(result["turns"], json::Value::parse(R"([{"start":0.0,"end":1.5,"speaker":0},
                                                    {"start":1.5,"end":3.0,"speaker":1}])"));
  sandbox.expect_nothing_left(result);
  struct stat temp_status {};
  ASSERT_EQ(::stat((sandbox.data / "temp").c_str(), &temp_status), 0);
  // The mask drops the file type bits from st_mode; what remains must give access to the owner
  // alone.
  EXPECT_EQ(temp_status.st_mode & 0777, 0700u);

  const std::vector<WorkerStart> starts = starts_of(sandbox.audio);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argument_count, 4u);
  // All three standard streams lead to /dev/null, and the next check wants no further descriptor
  // open, so nothing the parent has open leaks into the worker.
  EXPECT_EQ(starts[0].descriptors, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(starts[0].other_descriptors, 0u);
  ASSERT_EQ(starts[0].arguments.size(), 4u);
  EXPECT_EQ(starts[0].arguments[0], "--diarization-worker");
  EXPECT_EQ(starts[0].arguments[1], sandbox.models.native());
  EXPECT_EQ(starts[0].arguments[2], sandbox.audio.native());
  // The temp folder's path becomes part of a pattern, so its special characters are escaped first:
  // "a.b" turns into "a\.b". The work folder's name ends in 32 hex digits that differ from run to
  // run, which is why a pattern is used and not a fixed path.
  const std::regex output_path(
      std::regex_replace((sandbox.data / "temp").native(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "/diarization-[0-9a-f]{32}/out\\.json");
  EXPECT_TRUE(std::regex_match(starts[0].arguments[3], output_path)) << starts[0].arguments[3];
}

// Each case ends the worker in another way and expects one error text. The worker's own message
// wins when it is readable text; white space alone, bytes that are not UTF-8 or no message at all
// give the general sentence.
TEST(DiarizationProcess, TurnsAWorkerThatFailsIntoItsOwnTextOrTheGeneralOne) {
  const std::string general = "Diarization worker stopped without speaker labels.";
  std::string long_text;
  // Each of these characters takes two bytes in UTF-8, so the text has 10,000 bytes and the kept
  // part 4,096. A cut counted in bytes would keep only 1,024 characters and fail the case.
  for (int i = 0; i < 5'000; ++i) long_text += "\u00fc";
  std::string kept;
  for (int i = 0; i < 2'048; ++i) kept += "\u00fc";
  struct Case {
    const char* what;
    std::string plan;
    std::string error;  // exact, or a prefix and a suffix around the work folder
    std::string error_end;
  };
  // In each plan the first line tells the worker how to end. The lines after it are the contents
  // of its error file, or of out.json when the plan says "output".
  const Case cases[] = {
      {"its message, as written", "fail 1\n Cannot load the model.\n", " Cannot load the model.\n"},
      {"any other exit code", "fail 7\nBroken.", "Broken."},
      {"an error file of only white space", "fail 1\n \t\n\u3000 ", general},
      {"no error file", "fail 1\n", general},
      {"an error file that is not text", "fail 1\nbad \xff\xfe bytes", general},
      {"5,000 multi-byte characters cut to 2,048", "fail 1\n" + long_text, kept},
      {"a signal after writing its error file", "signal\nKilled mid-run.", "Killed mid-run."},
      {"a signal without one", "signal\n", general},
      {"exit 0 without out.json", "exit-zero\n", "Cannot read ", "/out.json: No such file or directory"},
      {"out.json with a ninth voice", R"(output
{"version":1,"turns":[{"start":0,"end":1,"speaker":8}]})",
       "Invalid speaker labels from diarization worker."},
      {"out.json with a key the reader refuses", "output\n{\"version\":1,\"turns\":[],\"more\":1}", "Invalid data in ",
       "The original file was preserved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.plan(sandbox.audio, c.plan);
    const json::Value result = sandbox.drive({});
    // Stops the whole test at the first case without an error, since the lines below read that
    // entry.
    ASSERT_TRUE(result.contains("error")) << result.dump();
    const std::string error = result["error"].get<std::string>();
    if (c.error_end.empty()) {
      EXPECT_EQ(error, c.error);
    } else {
      // The messages around a path contain the random work folder, so only the text before and
      // after it can be compared.
      EXPECT_TRUE(error.starts_with(c.error) && error.ends_with(c.error_end)) << error;
    }
    // Exactly one start: a failed worker is not tried again.
    EXPECT_EQ(starts_of(sandbox.audio).size(), 1u);
    sandbox.expect_nothing_left(result);
  }
}

// The clock is moved by hand, so the hour-long limit is reached without waiting. The worker
// sleeps, which leaves the time limit as the way this run ends.
TEST(DiarizationProcess, KillsAWorkerThatOutrunsATenthOfTheAudioPlusTwoMinutes) {
  struct Case {
    const char* what;
    std::uint64_t frames;
    // Manual clock steps in milliseconds, each at least the 50 ms poll that it ends; the last one
    // reaches the limit.
    std::string steps;
  };
  // The steps add up to the limit exactly. For ten hours 3,719,950 + 50 = 3,720,000 ms, which is
  // 120 s plus a tenth of 36,000 s; for one second 60,000 + 60,050 + 50 = 120,100 ms.
  const Case cases[] = {
      {"ten hours: 3,720 s", 36'000ull * 16'000, "3719950,50"},
      {"one second: 120.1 s", 16'000, "60000,60050,50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    // Replaces the 3 s track made by the sandbox, as the limit depends on the length of the audio.
    write_silent_wav(sandbox.audio, c.frames);
    sandbox.plan(sandbox.audio, "sleep\n");
    const json::Value result = sandbox.drive({"steps=" + c.steps});
    EXPECT_EQ(result["error"], "Speaker labeling exceeded its time limit.");
    // Every step but the last left the worker running.
    EXPECT_EQ(result["steps"], std::count(c.steps.begin(), c.steps.end(), ',') + 1);
    sandbox.expect_nothing_left(result);
  }
}

// Two moments for the cancel. After the start, the running worker must be gone and its folder
// removed; before it, neither a worker nor the temp area may come into being.
TEST(DiarizationProcess, ACancelEndsTheWorkerAndStartsNoneWhenSetBefore) {
  {
    Sandbox sandbox;
    sandbox.plan(sandbox.audio, "sleep\n");
    const json::Value result = sandbox.drive({"cancel=after-start"});
    EXPECT_EQ(result["error"], "AI operation cancelled.");
    EXPECT_EQ(starts_of(sandbox.audio).size(), 1u);
    sandbox.expect_nothing_left(result);
  }
  {
    Sandbox sandbox;
    sandbox.plan(sandbox.audio, "output\n" + kTwoVoices);
    const json::Value result = sandbox.drive({"cancel=before"});
    EXPECT_EQ(result["error"], "AI operation cancelled.");
    EXPECT_TRUE(starts_of(sandbox.audio).empty());
    // Checks that the folder itself is missing, which is stricter than the empty folder that
    // expect_nothing_left() asks for.
    EXPECT_FALSE(fs::exists(sandbox.data / "temp"));
  }
}

// The two plans give different turns, two for the first track and one of speaker 4 for the second,
// so results handed to the wrong run would show.
TEST(DiarizationProcess, RunsTwoWorkersAtOnceInTwoWorkFolders) {
  Sandbox sandbox;
  const fs::path second = sandbox.temp / "second.wav";
  write_silent_wav(second, 48'000);
  // Each worker answers only once the other has started, so both runs are under way together.
  sandbox.plan(sandbox.audio, "await " + second.native() + ".starts\noutput\n" + kTwoVoices);
  sandbox.plan(second, "await " + sandbox.audio.native() +
                           ".starts\noutput\n{\"version\":1,\"turns\":[{\"start\":0,\"end\":2,\"speaker\":4}]}");
  const json::Value result = sandbox.drive({"audio2=" + second.native()});
  ASSERT_EQ(result["runs"].size(), 2u) << result.dump();
  EXPECT_EQ(result["runs"][0]["turns"].size(), 2u) << result.dump();
  EXPECT_EQ(result["runs"][1]["turns"], json::Value::parse(R"([{"start":0.0,"end":2.0,"speaker":4}])"));
  const auto first_start = starts_of(sandbox.audio);
  const auto second_start = starts_of(second);
  ASSERT_EQ(first_start.size(), 1u);
  ASSERT_EQ(second_start.size(), 1u);
  // The fourth argument is the output path; its parent is the work folder, which the two runs must
  // not share.
  EXPECT_NE(fs::path(first_start[0].arguments[3]).parent_path(), fs::path(second_start[0].arguments[3]).parent_path());
  sandbox.expect_nothing_left(result["runs"][0]);
  sandbox.expect_nothing_left(result["runs"][1]);
}

// A plain file takes the place of data/temp, so the folder cannot be created. The run has to
// report this before it starts a worker.
TEST(DiarizationProcess, ReportsATempAreaItCannotMake) {
  Sandbox sandbox;
  testing::write_file(sandbox.data / "temp", "a file where the folder belongs");
  sandbox.plan(sandbox.audio, "output\n" + kTwoVoices);
  const json::Value result = sandbox.drive({});
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("Cannot create meeting temp area: ")) << result.dump();
  EXPECT_TRUE(starts_of(sandbox.audio).empty());
}

// ---- label_meeting_speakers ---------------------------------------------------------------------

std::vector<Segment> segments_in(const json::Value& list) {
  // The list must hold only segments that decode, because each result is dereferenced directly.
  std::vector<Segment> segments;
  for (const json::Value& value : list) segments.push_back(*decode_segment(value));
  return segments;
}

// A failing worker costs only the labels: the track comes back as it was, with one more warning. A
// cancel is different, as it ends in an error and adds no warning.
TEST(LabelMeetingSpeakers, LabelsOnlyAfterAWholeRunAndTurnsFailuresIntoAWarning) {
  // The first segment carries an old label and the second none, so both a replaced and a newly set
  // label are covered. With kTwoVoices, 0 to 1.4 s lies in the turn of speaker 0, shown as
  // "Speaker 1", and 1.6 to 2.9 s in that of speaker 1, shown as "Speaker 2".
  const std::vector<Segment> spoken = {
      Segment{.id = 1, .start_seconds = 0, .end_seconds = 1.4f, .text = "first", .speaker = "Speaker 9"},
      Segment{.id = 2, .start_seconds = 1.6f, .end_seconds = 2.9f, .text = "second"},
  };
  const std::vector<Segment> blank = {Segment{.id = 1, .start_seconds = 0, .end_seconds = 1, .text = " "}};
  struct Case {
    const char* what;
    std::string text;
    std::vector<Segment> segments;
    std::string plan;
    std::vector<std::string> settings;
    bool starts_worker;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    std::vector<std::optional<std::string>> speakers;  // none: as they were
  };
  const std::vector<std::string> earlier = {"Earlier warning."};
  const Case cases[] = {
      {"two voices",
       "first second",
       spoken,
       "output\n" + kTwoVoices,
       {"mode=system"},
       true,
       std::nullopt,
       earlier,
       {"Speaker 1", "Speaker 2"}},
      {"an all-blank track", " ", blank, "output\n" + kTwoVoices, {}, false, std::nullopt, earlier, {}},
      {"no models folder",
       "first second",
       spoken,
       "output\n" + kTwoVoices,
       {"models=-"},
       false,
       std::nullopt,
       earlier,
       {}},
      {"a failing worker",
       "first second",
       spoken,
       "fail 1\nModel broke.",
       {},
       true,
       std::nullopt,
       {"Earlier warning.", "Speaker labeling failed: Model broke."},
       {}},
      {"labels the worker's checks refuse",
       "first second",
       spoken,
       "output\n{\"version\":1,\"turns\":[{\"start\":1,\"end\":2,\"speaker\":1},{\"start\":0,\"end\":1,\"speaker\":0}]"
       "}",
       {},
       true,
       std::nullopt,
       {"Earlier warning.", "Speaker labeling failed: Invalid speaker labels from diarization worker."},
       {}},
      {"a cancel before",
       "first second",
       spoken,
       "output\n" + kTwoVoices,
       {"cancel=before"},
       false,
       "AI operation cancelled.",
       earlier,
       {}},
      {"a cancel while the worker finishes",
       "first second",
       spoken,
       "await AUDIO.cancelled\noutput\n" + kTwoVoices,
       {"cancel=after-start"},
       true,
       "AI operation cancelled.",
       earlier,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    std::string plan = c.plan;
    // The cases are built before any sandbox exists, so a plan writes AUDIO where the track's path
    // belongs. Only the first occurrence is replaced.
    if (auto at = plan.find("AUDIO"); at != std::string::npos) plan.replace(at, 5, sandbox.audio.native());
    sandbox.plan(sandbox.audio, plan);
    json::Value track = {{"text", c.text}, {"segments", segments_to_json(c.segments)}, {"warnings", earlier}};
    testing::write_file(sandbox.temp / "track.json", track.dump());
    std::vector<std::string> settings = {"track=" + (sandbox.temp / "track.json").native()};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    const json::Value result = sandbox.drive(settings);

    if (c.error) {
      EXPECT_EQ(result["error"], *c.error);
    } else {
      EXPECT_FALSE(result.contains("error")) << result.dump();
    }
    EXPECT_EQ(result["warnings"], c.warnings);
    std::vector<Segment> expected = c.segments;
    // The expectation starts from the input, and an empty speakers list leaves it unchanged,
    // including the old "Speaker 9".
    for (std::size_t i = 0; i < c.speakers.size(); ++i) expected[i].speaker = c.speakers[i];
    EXPECT_EQ(segments_in(result["segments"]), expected);
    EXPECT_EQ(starts_of(sandbox.audio).size(), c.starts_worker ? 1u : 0u);
    EXPECT_EQ(result["alive"], false);
    EXPECT_EQ(testing::names_in(sandbox.data / "temp"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace murmlet
