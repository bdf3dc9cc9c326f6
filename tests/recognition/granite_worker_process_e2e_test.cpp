// The real Murmlet in Granite worker mode, driven frame by frame over its pipes, with the fake
// transcribe library installed as the package's runtime.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/test_pins_override.h"
#include "platform/child_process.h"
#include "platform/pipe_io.h"
#include "recognition/granite_worker.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/granite_package.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Packs the value low byte first by shifting, so the result doesn't depend on the host's byte
// order: 12 becomes 0c 00 00 00. It is the length prefix that stands before each request body.
std::string le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// The value() call throws when no selection can be made for the folder, so a broken setup ends the
// test here instead of sending a bad Load.
std::string load_payload(const fs::path& models) { return granite_model_selection_json(models).value(); }

// Each sample takes four bytes, so 960,001 of them make a payload of 3,840,004 bytes. The default
// 0.25 is exact in binary, which lets the run lines in the fake library's record be compared as
// plain text.
std::string worker_audio(std::size_t samples, float value = 0.25f) {
  return granite_audio_payload(std::vector<float>(samples, value));
}

// One worker process with its three pipes.
struct WorkerProcess {
  platform::ChildProcess child;

  // The handshake's bytes, or what arrived before the output closed.
  std::string read_handshake() {
    std::string bytes(kGraniteHandshake.size(), '\0');
    // A short read gives an empty string, whatever had come by then. The owner test relies on this
    // to tell a refused start from a handshake.
    if (!platform::read_exact(child.standard_output, bytes.data(), bytes.size())) return "";
    return bytes;
  }

  // Writes the bytes with no length prefix of its own, so a test can send a wrong length or half a
  // frame.
  bool send_raw(std::string_view bytes) {
    return static_cast<bool>(platform::write_all_to_pipe(child.standard_input, bytes));
  }
  // The prefix counts the body, header included, but not its own four bytes. With the 13-byte
  // header, 960,000 samples give a length of 3,840,013.
  bool send(std::uint64_t sequence, GraniteOperation operation, std::string_view payload) {
    std::string frame = build_granite_frame(sequence, operation, payload);
    return send_raw(le32(static_cast<std::uint32_t>(frame.size())) + frame);
  }

  // The next reply, or nothing when the output ends first.
  std::optional<GraniteResponse> reply() {
    // Mirrors le32: the loop starts from the last byte, which is the highest, and shifts each
    // earlier one in below it. The bytes 0c 00 00 00 give 12. The unsigned char cast keeps bytes
    // of 0x80 and above from being sign-extended.
    char length_bytes[4];
    if (!platform::read_exact(child.standard_output, length_bytes, 4)) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(length_bytes[i]);
    std::string body(length, '\0');
    if (!platform::read_exact(child.standard_output, body.data(), body.size())) return std::nullopt;
    // A body that can't be parsed also gives nothing, so an empty result alone doesn't prove that
    // the worker has ended. The tests read the exit code and standard error for that.
    auto response = read_granite_response(body);
    if (!response) return std::nullopt;
    return *response;
  }

  // Closes the input, waits for the end and gives the exit code and standard error.
  std::pair<int, std::string> finish() {
    // A worker waiting for its next request sees the end of its input and exits with status 1,
    // even after a run in which everything succeeded.
    child.standard_input = platform::UniqueFd();
    std::string error;
    // Standard error is drained before the wait for the exit, since a worker blocked on a full
    // pipe would never end. The loop stops at the end of the stream, on a read error, or when
    // nothing comes within the time bound.
    for (;;) {
      if (!platform::wait_until_readable(child.standard_error, testing::kProcessWaitBound).value_or(false)) break;
      if (platform::read_available(child.standard_error, error, 1 << 20).value_or(true)) break;
    }
    auto exit = platform::wait_for_child(child);
    // The -1 stands for a failed wait or an end without an exit code, so it can't be mistaken for
    // the 1 that the tests expect.
    return {exit && exit->exit_code ? *exit->exit_code : -1, error};
  }
};

// Gives each test its own folder with an installed package, plus the two files through which the
// fake library is steered and watched: the script goes in before a worker starts, and the record
// is read once it has ended.
class GraniteWorkerProcess : public ::testing::Test {
 protected:
  // Must stay the first member, because the package and both paths below are built from it during
  // construction.
  testing::TempDir temp;
  testing::GranitePackageFixture package = testing::make_granite_package(temp.path(), FAKE_TRANSCRIBE_LIBRARY);
  fs::path script = temp / "script.txt";
  fs::path record = temp / "record.txt";

  // Replaces the whole script and puts the pinned commit first, so that a test which isn't about
  // the version gets past that check.
  void set_script(const std::string& lines) {
    testing::write_file(script, "commit=" + std::string(kGraniteRuntimeCommit) + "\n" + lines);
  }

  // Without an argument the owner is this process, which is the worker's real parent and so is
  // accepted. The owner test passes other values here.
  WorkerProcess start(std::optional<std::string> owner = std::nullopt) {
    platform::ChildLaunch spec{.program = MURMLET_BINARY, .arguments = {std::string(kGraniteWorkerArgument)}};
    spec.standard_input = platform::ChildInput::Pipe;
    spec.standard_output = platform::ChildStream::Pipe;
    spec.standard_error = platform::ChildStream::Pipe;
    // The home and data folders point into the test's own folder, and the pins variable names the
    // fixture's document, so the package is checked against the fixture's pins.
    spec.extra_environment = {
        {std::string(kGraniteOwnerVariable), owner.value_or(std::to_string(::getpid()))},
        {"HOME", (temp / "home").string()},
        {"MURMLET_DATA_DIR", (temp / "data").string()},
        {std::string(kTestModelPinsVariable), package.pins_document.string()},
        {"FAKE_TRANSCRIBE_SCRIPT", script.string()},
        {"FAKE_TRANSCRIBE_RECORD", record.string()},
    };
    auto child = platform::spawn_child(spec);
    EXPECT_TRUE(child);
    return WorkerProcess{std::move(*child)};
  }

  // A worker past its handshake and a successful Load.
  WorkerProcess start_loaded() {
    WorkerProcess worker = start();
    EXPECT_EQ(worker.read_handshake(), kGraniteHandshake);
    // Load uses up sequence 1, so the first request a test sends on this worker must carry 2.
    worker.send(1, GraniteOperation::Load, load_payload(package.models));
    auto ready = worker.reply();
    EXPECT_TRUE(ready && ready->result) << (ready && !ready->result ? ready->result.error() : "no reply");
    return worker;
  }

  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    // No file means that the library recorded nothing. That is an expected outcome for a damaged
    // package, not an error.
    if (!fs::exists(record)) return lines;
    std::string text = testing::read_file(record);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

TEST_F(GraniteWorkerProcess, LoadsTheMetalDeviceAndAnswersEachStatusOfARun) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // Each run takes the next status: 0 gives the text, 17 the too-long answer, 0 the text again,
  // and 5 a failure. The device is written in lower case to show that the match ignores case,
  // while the reply says MTL0.
  set_script("devices=cpu,mtl0\ntext=hello there\nstatuses=0,17,0,5\n");
  WorkerProcess worker = start();
  ASSERT_EQ(worker.read_handshake(), kGraniteHandshake);
  ASSERT_TRUE(worker.send(1, GraniteOperation::Load, load_payload(package.models)));
  auto ready = worker.reply();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (GraniteResponse{.sequence = 1, .result = GraniteReady{.backend = "MTL0"}}));

  // A frame of exactly 3,840,013 bytes: 960,000 samples.
  ASSERT_TRUE(worker.send(2, GraniteOperation::Transcribe, worker_audio(960'000)));
  EXPECT_EQ(worker.reply(), (GraniteResponse{.sequence = 2, .result = GraniteText{.text = "hello there"}}));
  // Too long is an answer of its own and not an error, so the worker lives on and takes request 4.
  // Status 5 below ends it.
  ASSERT_TRUE(worker.send(3, GraniteOperation::Transcribe, worker_audio(16'000)));
  EXPECT_EQ(worker.reply(), (GraniteResponse{.sequence = 3, .result = GraniteInputTooLong{}}));
  ASSERT_TRUE(worker.send(4, GraniteOperation::Transcribe, worker_audio(1)));
  EXPECT_EQ(worker.reply(), (GraniteResponse{.sequence = 4, .result = GraniteText{.text = "hello there"}}));
  ASSERT_TRUE(worker.send(5, GraniteOperation::Transcribe, worker_audio(2)));
  EXPECT_EQ(
      worker.reply(),
      (GraniteResponse{.sequence = 5,
                       .result = std::unexpected(std::string("Granite transcription failed (native status 5)."))}));
  // After an error reply the worker closes its output, so a further read finds the end and the
  // exit code is 1.
  EXPECT_FALSE(worker.reply());
  auto [code, error] = worker.finish();
  EXPECT_EQ(code, 1);
  // The library's own printing went to standard error, not into the replies read above.
  EXPECT_NE(error.find("fake transcribe says: running"), std::string::npos) << error;
  // The worker's own message must come last, after anything the library printed.
  EXPECT_TRUE(error.ends_with("Granite request failed.\n")) << error;

  // The recorded paths are resolved ones, so the expected ones are resolved too. Otherwise a
  // symbolic link in the temporary path would make them differ.
  const std::string runtime = fs::canonical(package.package / "runtime").string();
  const std::string model = fs::canonical(package.package / "granite-speech-4.1-2b-nar-Q8_0.gguf").string();
  // The whole record is compared, which fixes the order as well. One session serves all four runs,
  // and after the failed one the session is freed before the model and the model before the
  // library is unloaded.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "opened",
                            "init_backends " + runtime,
                            "backend_available 2",
                            "device_get 0",
                            "device_get 1",
                            "load " + model + " backend=2 device=1",
                            "session field8=6",
                            "run field12=0 samples=960000 first=0.250000",
                            "run field12=0 samples=16000 first=0.250000",
                            "run field12=0 samples=1 first=0.250000",
                            "run field12=0 samples=2 first=0.250000",
                            "session_free",
                            "model_free",
                            "unloaded",
                        }));
}

TEST_F(GraniteWorkerProcess, ScansOnlyTheFirst64DevicesForTheMetalOne) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The list names only a CPU while the count says 100, so the search finds no match and has to
  // stop at its own limit.
  set_script("devices=cpu\ncount=100\n");
  WorkerProcess worker = start();
  ASSERT_EQ(worker.read_handshake(), kGraniteHandshake);
  worker.send(1, GraniteOperation::Load, load_payload(package.models));
  EXPECT_EQ(worker.reply(),
            (GraniteResponse{
                .sequence = 1,
                .result = std::unexpected(std::string("Granite cannot use the GPU selected by the memory budget."))}));
  // The worker has to end before the record is read, so that no line is still to come.
  EXPECT_EQ(worker.finish().first, 1);
  std::vector<std::string> scanned;
  for (const std::string& line : recorded()) {
    if (line.starts_with("device_get ")) scanned.push_back(line);
  }
  // Indexes 0 to 63 make 64 lookups. A limit one too high would add device_get 64, and one too low
  // would end at 62.
  ASSERT_EQ(scanned.size(), 64u);
  EXPECT_EQ(scanned.front(), "device_get 0");
  EXPECT_EQ(scanned.back(), "device_get 63");
}

TEST_F(GraniteWorkerProcess, AcceptsOnlyThePinnedReleaseAndItsAbi) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  const std::string pinned(kGraniteRuntimeCommit);
  const std::string mismatch = "Granite runtime version does not match the pinned release.";
  struct Case {
    std::string lines;
    std::optional<std::string> error;
  };
  // A commit passes as the full pinned one or as a prefix of it with at least 7 characters. Six
  // are too few, a character past the full length is too many, and a seventh that differs is
  // refused. The version must match in full, so 0.3.1x fails. In the last case the load itself
  // succeeds, and the backend reported afterwards is what gets refused.
  const Case cases[] = {
      {"version=0.3.1\ncommit=" + pinned.substr(0, 7) + "\n", std::nullopt},
      {"version=0.3.1\ncommit=" + pinned + "\n", std::nullopt},
      {"version=0.3.1\ncommit=" + pinned.substr(0, 6) + "\n", mismatch},
      {"version=0.3.1\ncommit=" + pinned + "0\n", mismatch},
      {"version=0.3.1\ncommit=" + pinned.substr(0, 6) + "x\n", mismatch},
      {"version=0.3.1x\ncommit=" + pinned + "\n", mismatch},
      {"version=0.3.0\ncommit=" + pinned + "\n", mismatch},
      {"abi=24,8,24,8,104,8,64,4\n", "Granite runtime C ABI does not match this application."},
      {"abi=24,8,24,8,96,8,64,8\n", "Granite runtime C ABI does not match this application."},
      {"init=1\n", "Granite requires a working GPU backend."},
      {"available=0\n", "Granite requires a working GPU backend."},
      {"devices=-,MTL0\n", std::nullopt},
      {"load_status=3\n", "Granite model load failed (native status 3)."},
      {"backend=cpu\n", "Granite did not load the required GPU backend."},
  };
  for (const Case& c : cases) {
    // A case's own commit line follows the default one, and the later line has to win for the
    // mismatch cases to be refused.
    testing::write_file(script, "commit=" + pinned + "\n" + c.lines);
    WorkerProcess worker = start();
    // The handshake comes even when the library will be refused, so each refusal shows up as the
    // reply to Load.
    ASSERT_EQ(worker.read_handshake(), kGraniteHandshake) << c.lines;
    worker.send(1, GraniteOperation::Load, load_payload(package.models));
    auto reply = worker.reply();
    ASSERT_TRUE(reply) << c.lines;
    if (c.error) {
      ASSERT_FALSE(reply->result) << c.lines;
      EXPECT_EQ(reply->result.error(), *c.error) << c.lines;
    } else {
      EXPECT_EQ(reply->result, GraniteReply(GraniteReady{.backend = "MTL0"})) << c.lines;
    }
    worker.finish();
  }
}

TEST_F(GraniteWorkerProcess, EndsWithoutAReplyOnARepeatedOrSkippedSequence) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  set_script("text=ok\n");
  struct Case {
    std::vector<std::uint64_t> transcribe_sequences;  // after Load with 1
    std::size_t answered;
  };
  // Load has used 1, so 2 then 3 are both answered. In 2, 2 and in 2, 4 only the first is, and a
  // lone 1 repeats Load's number and gets nothing.
  const Case cases[] = {{{2, 3}, 2}, {{2, 2}, 1}, {{2, 4}, 1}, {{1}, 0}};
  for (const Case& c : cases) {
    WorkerProcess worker = start_loaded();
    std::size_t answered = 0;
    for (std::uint64_t sequence : c.transcribe_sequences) {
      worker.send(sequence, GraniteOperation::Transcribe, worker_audio(4));
      auto reply = worker.reply();
      // The first missing reply means the worker is gone, so the rest of the numbers aren't sent.
      if (!reply) break;
      EXPECT_EQ(reply->sequence, sequence);
      ++answered;
    }
    EXPECT_EQ(answered, c.answered);
    auto [code, error] = worker.finish();
    EXPECT_EQ(code, 1);
    // Both sides are true or both false: the sequence message must appear when a request went
    // unanswered, and must not when all were answered and only the closed input ended the worker.
    EXPECT_EQ(error.ends_with("Invalid Granite request sequence or version.\n"),
              answered < c.transcribe_sequences.size())
        << error;
  }
}

TEST_F(GraniteWorkerProcess, RefusesFramesAndOperationsOutsideTheProtocol) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  set_script("text=ok\n");
  const std::string malformed = "Granite input pipe closed or malformed.";
  struct Case {
    const char* what;
    // Decides which sequence the bytes must carry to be in order: 2 after a Load, 1 without one.
    bool load_first;
    std::string bytes;                 // sent after the handshake (and the Load)
    std::optional<std::string> reply;  // the Err reply, when one comes
    std::string exit_message;
  };
  // Takes the operation as a bare number so that a case can send 3, which the worker refuses. In
  // the cases, 1 is Load and 2 is Transcribe.
  auto frame = [](std::uint64_t sequence, std::uint8_t operation, std::string_view payload) {
    std::string body = build_granite_frame(sequence, static_cast<GraniteOperation>(operation), payload);
    return le32(static_cast<std::uint32_t>(body.size())) + body;
  };
  // The builder takes no version, so the frame is built as usual and its first byte, where the
  // version starts, is overwritten.
  std::string version_two = build_granite_frame(1, GraniteOperation::Load, "{}");
  version_two[0] = 2;
  // The length is judged first. A payload of 3,840,001 bytes plus the 13-byte header is 3,840,014,
  // one over the limit, and gets no reply. Six bytes pass that check but aren't whole four-byte
  // samples, so they get an error reply. Twelve bytes are a permitted length but too short for the
  // header. For Load, 32,769 is one byte over 32 KiB. The second Load carries a well-formed
  // request, so only its position is wrong.
  const Case cases[] = {
      {"a 6-byte audio payload", true, frame(2, 2, std::string(6, '\0')), "Invalid Granite audio frame size.",
       "Granite request failed."},
      {"an empty audio payload", true, frame(2, 2, ""), "Invalid Granite audio frame size.", "Granite request failed."},
      {"3,840,004 audio bytes", true, frame(2, 2, worker_audio(960'001)), std::nullopt, malformed},
      {"a frame one byte over the limit", true, frame(2, 2, std::string(3'840'001, '\0')), std::nullopt, malformed},
      {"a zero length", true, le32(0), std::nullopt, malformed},
      {"a frame shorter than its header", true, le32(12) + std::string(12, '\0'), std::nullopt,
       "Invalid Granite request sequence or version."},
      {"version 2", false, le32(static_cast<std::uint32_t>(version_two.size())) + version_two, std::nullopt,
       "Invalid Granite request sequence or version."},
      {"audio before Load", false, frame(1, 2, worker_audio(4)), "Invalid Granite worker operation.",
       "Granite request failed."},
      {"a second Load", true, frame(2, 1, load_payload("/")), "Invalid Granite worker operation.",
       "Granite request failed."},
      {"operation 3", false, frame(1, 3, ""), "Invalid Granite worker operation.", "Granite request failed."},
      {"a Load over 32 KiB", false, frame(1, 1, std::string(32'769, ' ')), "Invalid Granite worker operation.",
       "Granite request failed."},
      {"a Load that is no selection", false, frame(1, 1, R"({"source":"Elsewhere"})"), "Invalid Granite model request.",
       "Granite request failed."},
      {"a truncated frame", false, le32(20) + std::string(5, '\0'), std::nullopt, malformed},
  };
  for (const Case& c : cases) {
    WorkerProcess worker = c.load_first ? start_loaded() : start();
    if (!c.load_first) {
      ASSERT_EQ(worker.read_handshake(), kGraniteHandshake) << c.what;
    }
    // The result isn't checked, since the worker may refuse a frame and end before all its bytes
    // are written.
    worker.send_raw(c.bytes);
    // This frame announces 20 bytes and brings 5. With the input left open, the worker would wait
    // for the other 15 and the read below would wait for the worker.
    if (std::string_view(c.what) == "a truncated frame") worker.child.standard_input = platform::UniqueFd();
    auto reply = worker.reply();
    if (c.reply) {
      ASSERT_TRUE(reply) << c.what;
      ASSERT_FALSE(reply->result) << c.what;
      EXPECT_EQ(reply->result.error(), *c.reply) << c.what;
      // The error reply is also the last one, because a refused request ends the worker.
      EXPECT_FALSE(worker.reply()) << c.what;
    } else {
      EXPECT_FALSE(reply) << c.what;
    }
    auto [code, error] = worker.finish();
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_TRUE(error.ends_with(c.exit_message + "\n")) << c.what << ": " << error;
  }
}

TEST_F(GraniteWorkerProcess, AnswersOnlyACompleteTranscriptOfAtMost64KiB) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  const std::string incomplete = "Granite returned an incomplete transcript.";
  struct Case {
    std::string lines;
    std::expected<GraniteReply, std::string> result;
  };
  // Status 18 and the truncated flag lead to the same refusal. The size limit is inclusive: 65,536
  // bytes pass and 65,537 don't. A lone e9 byte is Latin-1 and not valid UTF-8. An empty
  // transcript counts as a proper answer.
  const Case cases[] = {
      {"statuses=18\n", std::unexpected(incomplete)},
      {"truncated=1\ntext=half\n", std::unexpected(incomplete)},
      {"text=" + std::string(65'536, 'w') + "\n", GraniteText{.text = std::string(65'536, 'w')}},
      {"text=" + std::string(65'537, 'w') + "\n", std::unexpected(std::string("Granite returned too much text."))},
      {"text=caf\xe9\n", std::unexpected(std::string("Granite returned invalid UTF-8."))},
      {"text=\n", GraniteText{}},
  };
  for (const Case& c : cases) {
    set_script(c.lines);
    WorkerProcess worker = start_loaded();
    worker.send(2, GraniteOperation::Transcribe, worker_audio(8));
    auto reply = worker.reply();
    // Only the first 20 characters are shown, which keeps the 64 KiB scripts out of the failure
    // output.
    ASSERT_TRUE(reply) << c.lines.substr(0, 20);
    EXPECT_EQ(reply->result, c.result) << c.lines.substr(0, 20);
    auto [code, error] = worker.finish();
    EXPECT_EQ(code, 1);
    // The exit code is 1 either way, so the message tells the two apart: it stands last only when
    // the transcript was refused.
    EXPECT_EQ(error.ends_with("Granite request failed.\n"), !c.result.has_value()) << error;
  }
}

TEST_F(GraniteWorkerProcess, RefusesADamagedPackageFileBeforeTheLibraryIsOpened) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  set_script("");
  // A text file, the library and a nested licence file stand for the different kinds of content,
  // so a check of the library alone wouldn't pass.
  for (const char* name : {"MODEL-CARD.md", "runtime/libtranscribe.so", "runtime/licenses/ggml/LICENSE"}) {
    const fs::path file = package.package / name;
    const std::string original = testing::read_file(file);
    // One added byte is enough to count as damage. The original is written back at the end of the
    // round, so each round has just one damaged file and the error must name that one.
    testing::write_file(file, original + "x");
    WorkerProcess worker = start();
    ASSERT_EQ(worker.read_handshake(), kGraniteHandshake);
    worker.send(1, GraniteOperation::Load, load_payload(package.models));
    auto reply = worker.reply();
    ASSERT_TRUE(reply && !reply->result) << name;
    EXPECT_EQ(reply->result.error(), "Granite's " + std::string(name) +
                                         " is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models.");
    worker.finish();
    // Even the opened line is missing, which shows that the files are checked before the library
    // is loaded.
    EXPECT_TRUE(recorded().empty()) << name;
    testing::write_file(file, original);
  }
}

TEST_F(GraniteWorkerProcess, TakesOnlyItsParentAsOwner) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string owner;
    std::optional<std::string> error;  // nothing: the handshake comes
  };
  // Process 1 and 0 are refused in the same words as text that isn't a number. This test's own
  // parent is a real process but not the worker's parent, so it counts as an owner that has
  // exited. A leading plus sign is accepted before the right number.
  const Case cases[] = {
      {"1", "Missing Granite worker owner."},
      {"0", "Missing Granite worker owner."},
      {"+", "Missing Granite worker owner."},
      {"12x", "Missing Granite worker owner."},
      {"", "Missing Granite worker owner."},
      {std::to_string(::getppid()), "Granite worker owner has exited."},
      {"+" + std::to_string(::getpid()), std::nullopt},
  };
  set_script("");
  for (const Case& c : cases) {
    WorkerProcess worker = start(c.owner);
    // The handshake has to be read before finish closes the input. An accepted worker then ends
    // because its input closed, and a refused one has already ended on its own, both with status
    // 1.
    const std::string handshake = worker.read_handshake();
    auto [code, error] = worker.finish();
    EXPECT_EQ(code, 1) << c.owner;
    if (c.error) {
      EXPECT_EQ(handshake, "") << c.owner;
      EXPECT_EQ(error, *c.error + "\n") << c.owner;
    } else {
      EXPECT_EQ(handshake, kGraniteHandshake) << c.owner;
      EXPECT_EQ(error, "Granite input pipe closed or malformed.\n");
    }
  }
}

// The owner: starts a worker on its own standard input, which the test keeps open, writes the
// worker's id to the file argv[0] once the handshake came, and waits.
MURMLET_CHILD_ROUTINE(granite_owner) {
  platform::ChildLaunch spec{.program = MURMLET_BINARY, .arguments = {std::string(kGraniteWorkerArgument)}};
  // The worker shares the pipe whose writing end the test holds, so the owner's death doesn't
  // close its input.
  spec.standard_input = platform::ChildInput::Inherited;
  spec.standard_output = platform::ChildStream::Pipe;
  spec.extra_environment = {{std::string(kGraniteOwnerVariable), std::to_string(::getpid())}};
  auto child = platform::spawn_child(spec);
  // Each failure has its own exit code: 2 for the spawn, 3 for the handshake and 4 for the rename.
  // In none of them does the file appear, so the test fails at its wait for it.
  if (!child) return 2;
  std::string handshake(kGraniteHandshake.size(), '\0');
  if (!platform::read_exact(child->standard_output, handshake.data(), handshake.size())) return 3;
  // Renamed into place, so that the file is whole once it is there.
  const std::string written = std::string(argv[0]) + ".part";
  testing::write_file(written, std::to_string(child->pid));
  if (::rename(written.c_str(), argv[0]) != 0) return 4;
  // pause returns after a handled signal, hence the loop. The owner must stay alive until the test
  // kills it.
  for (;;) ::pause();
}

TEST_F(GraniteWorkerProcess, EndsWithStatusOneAsSoonAsItsOwnerIsKilled) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The orphaned worker comes to this process, which can then see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pid_file = temp / "worker.pid";
  platform::ChildLaunch spec{.program = testing::test_binary_path(),
                             .arguments = {"--child=granite_owner", pid_file.string()}};
  // The worker's input stays open after its owner is gone: only the owner watch can end it.
  spec.standard_input = platform::ChildInput::Pipe;
  spec.extra_environment = {{"HOME", (temp / "home").string()}, {"MURMLET_DATA_DIR", (temp / "data").string()}};
  auto owner = platform::spawn_child(spec);
  ASSERT_TRUE(owner);
  // The file appears only after the handshake, so the worker is known to be up and running before
  // its owner is killed.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }, testing::kProcessWaitBound, 10ms))
      << "the owner's worker";
  const pid_t worker = std::stoi(testing::read_file(pid_file));
  ::kill(owner->pid, SIGKILL);
  // Once the owner has been reaped, its worker has passed to this process as the subreaper, so
  // waitpid below can ask for it.
  ASSERT_TRUE(platform::wait_for_child(*owner));

  int status = 0;
  pid_t reaped = 0;
  // Polls without blocking, so a worker that never ends fails the test instead of hanging it. The
  // outcome is left to the check of reaped further down, so that the subreaper setting, which
  // holds for the whole process, is switched off first.
  testing::eventually(
      [&] {
        reaped = ::waitpid(worker, &status, WNOHANG);
        return reaped == worker;
      },
      testing::kProcessWaitBound, 5ms);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, worker);
  // The worker must have exited by itself. An end by a signal would have no exit status to
  // compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace murmlet
