// Silero voice-activity detection on the carried ONNX Runtime with generated graphs of the pinned
// interface (support/generators/silero_vad_onnx.py), and the pinned load, whose process-wide
// runtime registry is exercised in child processes, one fresh registry each.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "recognition/engines/mac_vad.h"
#include "support/carried_runtimes.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Every in-process test takes the runtime from this one path, which matters because the
// process-wide registry refuses a second path once a first is bound.
fs::path carried_onnx_runtime() { return platform::installed_native_runtimes()->onnx_runtime_library; }

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string text = testing::read_file(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A generated graph of `variant` (and a constant probability when given) in `folder`.
fs::path generated_silero(const testing::TempDir& folder, const std::string& variant,
                          const std::string& probability = "") {
  // The probability is part of the file name, so "good" and "good" with "1.0001" become good.onnx
  // and good1.0001.onnx and can share a folder without overwriting each other.
  const fs::path path = folder / (variant + probability + ".onnx");
  std::vector<std::string> arguments = {path.string(), variant};
  // The generator gets its third argument only when a constant is wanted. Without it the "good"
  // graph derives the probability from the energy of the frame, as the first test relies on.
  if (!probability.empty()) arguments.push_back(probability);
  testing::run_generator("silero_vad_onnx.py", arguments);
  return path;
}

// Binds the carried runtime and opens the model, recording a test failure and returning null when
// either step fails, so callers assert on the result before using it. It leaves out the schema
// check on purpose: tests can then run graphs with missing or misshapen outputs.
std::shared_ptr<SileroSession> session_for(const fs::path& model) {
  auto runtime = bind_silero_runtime(carried_onnx_runtime());
  EXPECT_TRUE(runtime) << runtime.error().message;
  if (!runtime) return nullptr;
  auto session = create_silero_session(*runtime, file_bytes(model));
  EXPECT_TRUE(session) << session.error().message;
  return session ? *session : nullptr;
}

// Reproduces the energy that the "good" graph computes, so expected values can be worked out from
// the frame. Summing in double keeps rounding well below the tolerances of the checks.
double mean_square(const std::array<float, 512>& frame) {
  double sum = 0;
  for (float x : frame) sum += static_cast<double>(x) * x;
  return sum / 512;
}

// The "good" graph makes its state readable: each inference adds 1 to every cell value checked
// here, and sets hidden to half its old value plus the energy of the frame. The checks can
// therefore tell how many inferences ran and whether the second one received the state of the
// first.
TEST(SileroVad, RunsOneInferencePerFrameAndCarriesItsStateOn) {
  testing::TempDir folder;
  auto session = session_for(generated_silero(folder, "good"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(check_silero_schema(*session).has_value());
  SileroFrameState state = begin_silero_stream(session);

  // A frame is 512 samples. The first 511 must be accepted without giving a probability; the outer
  // result says whether the push succeeded, the inner optional whether a frame was completed.
  for (int i = 0; i < 511; ++i) {
    auto pushed = push_silero_sample(state, 0.1f * std::sin(static_cast<float>(i) * 0.39f));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    ASSERT_FALSE(pushed->has_value()) << "sample " << i;
  }
  EXPECT_EQ(state.position, 511u);
  EXPECT_EQ(state.cell[0], 0.0f) << "no inference ran before the frame was full";
  auto loud = push_silero_sample(state, 0.1f);
  ASSERT_TRUE(loud.has_value()) << loud.error().message;
  ASSERT_TRUE(loud->has_value());
  // The frame still holds its samples after the inference, because completing it only sets the
  // position back to 0. That is why the energy can be taken from it here.
  const double energy = mean_square(state.frame);
  // A sine of amplitude 0.1 has a mean square near 0.005, so the expected probability is about
  // 0.005 / 0.006, or 0.83, clearly above the 0.5 asked for below.
  EXPECT_NEAR(**loud, energy / (energy + 0.001), 1e-5);
  EXPECT_EQ(state.position, 0u);
  EXPECT_EQ(state.cell[127], 1.0f);
  // Hidden started at zero, so after one inference it equals the energy alone, with no carried
  // half.
  EXPECT_NEAR(state.hidden[0], energy, 1e-6);

  std::optional<float> quiet;
  for (int i = 0; i < 512; ++i) {
    // Alternating samples of plus and minus 0.001 have a mean square of 1e-6, which gives a
    // probability of about 1e-6 / 0.001, or 0.001.
    auto pushed = push_silero_sample(state, 0.001f * ((i % 2) ? 1.0f : -1.0f));
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    if (i < 511) {
      EXPECT_FALSE(pushed->has_value());
    }
    // Overwritten on each pass, so after the loop it holds the answer to the 512th push, the only
    // one that completes the frame.
    quiet = *pushed;
  }
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(*quiet, 0.01f);
  EXPECT_GT(**loud, 0.5f);
  EXPECT_EQ(state.cell[0], 2.0f);
  // Half of the first frame's energy plus the second frame's 1e-6. A state that was reset between
  // frames would leave only the 1e-6.
  EXPECT_NEAR(state.hidden[5], 0.5 * energy + 1e-6, 1e-6);
  EXPECT_FALSE(state.failed);
}

// Covers both ways a push can fail: a bad sample, refused at once wherever it falls in the frame,
// and a bad model output, which shows only when 511 good samples and one more complete a frame.
TEST(SileroVad, AFailureEndsSileroForTheStreamWithoutAnotherInference) {
  testing::TempDir folder;
  struct Case {
    const char* name;
    std::string variant;
    std::size_t good_samples;  // before the failing one
    float failing_sample;
    std::string first_error;
  };
  const std::vector<Case> cases = {
      {"a NaN sample", "good", 10, std::numeric_limits<float>::quiet_NaN(),
       "Silero received a non-finite audio sample."},
      {"an infinite sample", "good", 0, std::numeric_limits<float>::infinity(),
       "Silero received a non-finite audio sample."},
      {"a model that returns NaN", "nan_h", 511, 0.1f, "Silero returned invalid new_h shape or data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session_for(generated_silero(folder, c.variant));
    ASSERT_TRUE(session);
    SileroFrameState state = begin_silero_stream(session);
    for (std::size_t i = 0; i < c.good_samples; ++i) ASSERT_TRUE(push_silero_sample(state, 0.05f).has_value());
    auto failed = push_silero_sample(state, c.failing_sample);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.first_error);
    EXPECT_TRUE(state.failed);
    const std::size_t position = state.position;
    // 600 refused pushes are more than a whole frame, so if they were stored after all, the
    // position would move and an inference would run, raising the cell.
    for (int i = 0; i < 600; ++i) {
      auto refused = push_silero_sample(state, 0.05f);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, "Silero failed for this recording; use energy sectioning.");
    }
    EXPECT_EQ(state.position, position) << "a refused sample is not taken";
    // In the nan_h case the failing inference itself did run, but its outputs were not stored, so
    // the cell keeps its initial zero there too.
    EXPECT_EQ(state.cell[0], 0.0f) << "no inference ran";
  }
}

TEST(SileroVad, ChecksEveryOutputBeforeTheStateChanges) {
  testing::TempDir folder;
  struct Case {
    std::string variant;
    std::string probability;
    std::string error;  // empty: accepted
  };
  // The values just outside 0 to 1 are refused while both ends are accepted, which fixes the range
  // as inclusive.
  const std::vector<Case> cases = {
      {"prob_rank1", "", "Silero returned invalid prob shape or data."},
      {"no_prob", "", "Silero returned no probability."},
      {"no_new_h", "", "Silero returned no hidden state."},
      {"no_new_c", "", "Silero returned no cell state."},
      {"nan_h", "", "Silero returned invalid new_h shape or data."},
      {"good", "1.0001", "Silero returned an invalid speech probability."},
      {"good", "-0.0001", "Silero returned an invalid speech probability."},
      {"good", "1.0", ""},
      {"good", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.probability);
    auto session = session_for(generated_silero(folder, c.variant, c.probability));
    ASSERT_TRUE(session);
    SileroFrameState state = begin_silero_stream(session);
    // Values other than zero make an untouched state distinguishable from one that was cleared,
    // and the filled frame lets the inference be called directly without pushing 512 samples.
    state.hidden.fill(0.25f);
    state.cell.fill(3.0f);
    state.frame.fill(0.2f);
    Result<float> probability = run_silero_vad(state);
    if (c.error.empty()) {
      ASSERT_TRUE(probability.has_value()) << probability.error().message;
      EXPECT_EQ(*probability, std::stof(c.probability));
      // The accepted rows show the other side of the rule: once all outputs pass, the state is
      // replaced, here from 3 to 4.
      EXPECT_EQ(state.cell[0], 4.0f);
      continue;
    }
    ASSERT_FALSE(probability.has_value());
    EXPECT_EQ(probability.error().message, c.error);
    // With nan_h the probability may be fine and only a later output bad, so checking the whole
    // arrays shows that nothing is stored piecemeal before the last check.
    for (float h : state.hidden) ASSERT_EQ(h, 0.25f);
    for (float value : state.cell) ASSERT_EQ(value, 3.0f);
  }
}

TEST(SileroVad, TheSchemaCheckRefusesEveryOtherGraph) {
  testing::TempDir folder;
  struct Case {
    std::string variant;
    fs::path model;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", generated_silero(folder, "good"), ""},
      {"prob_rank1", generated_silero(folder, "prob_rank1"), "Unexpected Silero tensor schema for prob."},
      {"no_prob", generated_silero(folder, "no_prob"), "Silero graph is missing prob."},
      {"no_new_c", generated_silero(folder, "no_new_c"), "Silero graph is missing new_c."},
      // The v5 model of vad-web takes input, state and sr and gives output and stateN.
      {"real v5", testing::silero_vad_model(), "Unexpected pinned Silero input/output count."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Opening a session succeeds for all of these graphs, since each is a valid model. Only the
    // schema check tells them apart from the expected interface.
    auto session = session_for(c.model);
    ASSERT_TRUE(session);
    Result<void> checked = check_silero_schema(*session);
    EXPECT_EQ(checked.has_value(), c.error.empty());
    if (!checked) {
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  auto runtime = bind_silero_runtime(carried_onnx_runtime());
  ASSERT_TRUE(runtime);
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'};
  // Bytes that are no model at all fail earlier, when the session is created. Only the prefix is
  // compared because the rest of the message comes from the runtime.
  auto broken = create_silero_session(*runtime, garbage);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("Silero ONNX Runtime: ")) << broken.error().message;
}

// The sample count must equal the product of the dimensions: 2 * 1 * 64 = 128, so 127 is refused.
// A shape with a negative dimension counts as 0 elements, so 5 samples do not fit it either.
TEST(SileroVad, MakesTensorsOnlyOfTheirShapesLengthAndKeepsTheSamples) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::size_t samples;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{2, 1, 64},
       127,
       "Cannot create a tensor from raw data; shape [2, 1, 64] (128 elements) is different from the length of the "
       "data provided (127 elements)"},
      {{2, 1, 64}, 128, ""},
      {{1, 512}, 512, ""},
      {{2, -3, 64},
       5,
       "Cannot create a tensor from raw data; shape [2, -3, 64] (0 elements) is different from the length of the data "
       "provided (5 elements)"},
  };
  const platform::OnnxRuntime ort = platform::open_onnx_runtime(carried_onnx_runtime(), kSileroOrtApiVersion).value();
  for (const Case& c : cases) {
    std::vector<float> samples(c.samples, 0.5f);
    // The address is read before the move, since the vector is empty to its owner afterwards.
    // Finding the same address inside the tensor proves that the buffer changed hands.
    const float* data = samples.data();
    auto tensor = create_tensor_from_samples(ort, c.shape, std::move(samples));
    EXPECT_EQ(tensor.has_value(), c.error.empty()) << c.samples;
    if (!tensor) {
      EXPECT_EQ(tensor.error().message, c.error);
      continue;
    }
    EXPECT_EQ(tensor_samples(**tensor).data(), data) << "the samples are taken, not copied";
    EXPECT_TRUE(std::ranges::equal(tensor_shape(**tensor), c.shape));
  }
}

// Only the exact, case-sensitive label "silero" becomes "energy"; "baseline" and even "Silero"
// stay as they are. The session is dropped and the failure text replaced whatever the label.
TEST(SileroVad, FallingBackDropsTheSessionRelabelsSileroAndKeepsTheLatestFailure) {
  testing::TempDir folder;
  const fs::path model = generated_silero(folder, "good");
  struct Case {
    std::string method;
    std::string after;
  };
  for (const Case& c :
       {Case{"silero", "energy"}, Case{"energy", "energy"}, Case{"baseline", "baseline"}, Case{"Silero", "Silero"}}) {
    SCOPED_TRACE(c.method);
    SileroSectioning engine{.session = session_for(model), .sectioning_method = c.method, .silero_failure = "earlier"};
    // A weak pointer watches the session without keeping it alive, so it expires only if the
    // engine held the last owner and let go.
    const std::weak_ptr<SileroSession> session = engine.session;
    // Without this check, a session that failed to open would already count as expired and the
    // final expectation would pass for nothing.
    ASSERT_FALSE(session.expired());
    fall_back_to_energy_sectioning(engine, "Silero returned no probability.");
    EXPECT_EQ(engine.sectioning_method, c.after);
    EXPECT_EQ(engine.silero_failure, "Silero returned no probability.");
    EXPECT_TRUE(session.expired()) << "the session is released";
  }
}

// Runs the steps of the Silero load in this fresh process and prints one line per step: "ok" or
// the error. Steps: "pins=<model>[,<library>]" pins the speech detector's files to those files'
// identities; "uncarried" takes the installation's ONNX Runtime away; "load=<models folder>";
// "bind=<library>"; "same=<library>" binds twice and says whether the runtime was reused.
MURMLET_CHILD_ROUTINE(silero_load_steps) {
  // Both overrides are held outside the loop, so a pin or a removed runtime stays in force for all
  // later steps. Steps run strictly in the order given.
  std::unique_ptr<testing::ScopedModelPins> pins;
  std::unique_ptr<testing::ScopedCarriedRuntimes> carried;
  auto pin_of = [](const fs::path& path) {
    const std::string bytes = testing::read_file(path);
    return FilePin{bytes.size(), testing::sha256_hex(bytes)};
  };
  for (int i = 0; i < argc; ++i) {
    const std::string step = argv[i];
    // For a step without "=", find gives npos and adding 1 wraps to 0, so the value is the whole
    // step; "uncarried" does not use it.
    const std::string value = step.substr(step.find('=') + 1);
    if (step.starts_with("pins=")) {
      // Starts from a copy of the pins now in force and replaces only the named files, so other
      // entries keep their values. The split is at the first comma, so the model path must not
      // contain one.
      ModelPins values = *current_model_pins();
      const std::size_t comma = value.find(',');
      values.files["silero_vad.onnx"] = pin_of(value.substr(0, comma));
      if (comma != std::string::npos) {
        values.files["onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"] = pin_of(value.substr(comma + 1));
      }
      // Ends the previous override before the next begins. Assigning directly would construct the
      // new one while the old one still existed, and destroy the old one last.
      pins.reset();
      pins = std::make_unique<testing::ScopedModelPins>(std::move(values));
      std::puts("pinned");
    } else if (step == "uncarried") {
      carried = std::make_unique<testing::ScopedCarriedRuntimes>();
      std::puts("uncarried");
    } else if (step.starts_with("load=")) {
      auto loaded = load_pinned_silero(value);
      std::puts(loaded ? "ok" : loaded.error().message.c_str());
    } else if (step.starts_with("bind=")) {
      auto bound = bind_silero_runtime(value);
      std::puts(bound ? "ok" : bound.error().message.c_str());
    } else if (step.starts_with("same=")) {
      auto first = bind_silero_runtime(value);
      auto second = bind_silero_runtime(value);
      // Counts as reused only when both binds succeed and yield the same object, so two failures
      // print "not reused".
      std::puts(first && second && first->get() == second->get() ? "reused" : "not reused");
    }
  }
  // The parent compares the complete output, so buffered lines are pushed out before the routine
  // returns.
  std::fflush(stdout);
  return 0;
}

// Starts this same test binary again as a child running the steps, so each call begins with
// nothing bound in the registry. The output is returned even after a bad exit status, which is
// recorded as a failure together with the child's error output.
std::string run_load_steps(const std::vector<std::string>& steps, const std::map<std::string, std::string>& env = {}) {
  const std::string binary = testing::test_binary_path();
  std::vector<std::string> argv = {binary, "--child=silero_load_steps"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  auto run = testing::run_program(binary, argv, env);
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  return run.standard_output;
}

TEST(SileroLoad, ChecksTheModelAgainstItsPinsAndRunsAFirstInference) {
  testing::TempDir folder;
  const fs::path models = folder / "models";
  const fs::path good = generated_silero(folder, "good");
  const fs::path first_fails = generated_silero(folder, "good", "1.0001");
  const fs::path same_size_other = folder / "other.onnx";
  {
    std::string bytes = testing::read_file(good);
    // Flipping one bit of the last byte keeps the size and changes the checksum, so this copy gets
    // past the size check and is stopped by the next one.
    bytes.back() ^= 1;
    testing::write_file(same_size_other, bytes);
  }
  const fs::path model_path = silero_model_path(models);
  EXPECT_EQ(model_path, models / "optional" / "speech-vad" / "silero_vad.onnx");
  struct Case {
    const char* name;
    fs::path installed;  // empty: none
    fs::path pinned;
    std::string answer;
  };
  // The rows follow the order of the load: size, checksum, schema, first inference. To reach the
  // later stages, the last two rows pin the very file they install, so its identity matches and
  // only its behaviour can fail.
  const std::vector<Case> cases = {
      {"the pinned model loads", good, good, "ok"},
      {"a model of another size", first_fails, good, "Optional Silero model does not match its pinned size."},
      {"a model of the pinned size with other bytes", same_size_other, good,
       "Optional Silero model does not match its pinned checksum."},
      {"a model whose first inference fails", first_fails, first_fails,
       "Silero returned an invalid speech probability."},
      {"the real v5 model", testing::silero_vad_model(), testing::silero_vad_model(),
       "Unexpected pinned Silero input/output count."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's model first, because copy_file refuses to overwrite an existing
    // file.
    fs::remove_all(models);
    fs::create_directories(model_path.parent_path());
    fs::copy_file(c.installed, model_path);
    EXPECT_EQ(run_load_steps({"pins=" + c.pinned.string(), "load=" + models.string()}), "pinned\n" + c.answer + "\n");
  }
  // Removes only the file and leaves its folder. The test compares the message up to the path and
  // leaves the system's reason open.
  fs::remove(model_path);
  const std::string missing = run_load_steps({"pins=" + good.string(), "load=" + models.string()});
  EXPECT_TRUE(missing.starts_with("pinned\nOptional Silero model unavailable at " + model_path.string() + ": "))
      << missing;
}

TEST(SileroLoad, BindsOneRuntimePerProcess) {
  const std::string carried = carried_onnx_runtime().string();
  const std::string fake = FAKE_ONNX_RUNTIME_VERSION_LIBRARY;
  const std::map<std::string, std::string> old = {{"FAKE_ORT_VERSION", "1.16.0"}};
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::map<std::string, std::string> env;
    std::string answers;
  };
  // Binds within one row share a registry, so their order matters: after a success another path is
  // refused, while after a refused version the carried runtime can still be bound. The minor
  // version must be compared as a number, since "9" would sort after "17" as text. "1.17" passes
  // that check without a patch number and fails only at the API request.
  const std::vector<Case> cases = {
      {"the same path is reused", {"same=" + carried}, {}, "reused\n"},
      {"another path is refused",
       {"bind=" + carried, "bind=" + fake},
       old,
       "ok\nSilero runtime is already owned at a different path; restart the worker.\n"},
      {"an older runtime is refused and not kept",
       {"bind=" + fake, "bind=" + carried},
       old,
       "Unsupported Silero runtime version: 1.16.0\nok\n"},
      {"a minor version below 17",
       {"bind=" + fake},
       {{"FAKE_ORT_VERSION", "1.9.0"}},
       "Unsupported Silero runtime version: 1.9.0\n"},
      {"another major version",
       {"bind=" + fake},
       {{"FAKE_ORT_VERSION", "2.17.0"}},
       "Unsupported Silero runtime version: 2.17.0\n"},
      {"a version without a minor number",
       {"bind=" + fake},
       {{"FAKE_ORT_VERSION", "1.x"}},
       "Unsupported Silero runtime version: 1.x\n"},
      {"a new enough version without API 17",
       {"bind=" + fake},
       {{"FAKE_ORT_VERSION", "1.17"}},
       "Silero runtime does not provide the required ORT API.\n"},
      {"a version that is not UTF-8",
       {"bind=" + fake},
       {{"FAKE_ORT_VERSION", "1.\xff"}},
       "Silero runtime returned an invalid version string.\n"},
      {"no version", {"bind=" + fake}, {}, "Silero runtime returned a null version string.\n"},
      {"no API base", {"bind=" + fake}, {{"FAKE_ORT_NULL_BASE", "1"}}, "Silero runtime returned a null API base.\n"},
      {"a library that is not there",
       {"bind=/nonexistent/libonnxruntime.so"},
       {},
       "Cannot load optional Silero runtime: /nonexistent/libonnxruntime.so: cannot open shared object file: No such "
       "file or directory\n"},
      {"a library without OrtGetApiBase", {"bind=" + std::string(FAKE_CONSTRUCTOR_MARKER_LIBRARY)}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answers = run_load_steps(c.steps, c.env);
    // An empty answer marks the row whose message ends in text from the system's loader, so only
    // its fixed beginning is compared.
    if (c.answers.empty()) {
      EXPECT_TRUE(answers.starts_with("Silero runtime has no OrtGetApiBase: ")) << answers;
    } else {
      EXPECT_EQ(answers, c.answers);
    }
  }
}

// Taking the carried runtime away makes the load turn to the library in the speech folder. The
// three stages go from no library, to one that differs from its pin, to the pinned one.
TEST(SileroLoad, OpensASpeechVadLibraryOnlyWhenItMatchesItsPin) {
  testing::TempDir folder;
  const fs::path models = folder / "models";
  const fs::path good = generated_silero(folder, "good");
  const fs::path library = speech_vad_dir(models) / "libonnxruntime.1.28.2.dylib";
  fs::create_directories(speech_vad_dir(models));
  fs::copy_file(good, silero_model_path(models));
  // The fake library's constructor leaves this file when the library is loaded. Constructors run
  // during loading itself, so a library opened first and refused afterwards would still be
  // noticed.
  const fs::path marker = folder / "opened";
  const std::map<std::string, std::string> env = {{"MURMLET_TEST_CONSTRUCTOR_MARKER", marker.string()}};

  // Absent: no runtime to open.
  std::string answers = run_load_steps({"pins=" + good.string(), "uncarried", "load=" + models.string()}, env);
  EXPECT_EQ(answers, "pinned\nuncarried\nOptional Silero runtime unavailable: No such file or directory\n");

  // A library in the folder that another library's pin does not describe is never opened.
  fs::copy_file(FAKE_CONSTRUCTOR_MARKER_LIBRARY, library);
  // The pin describes the carried runtime while the fake library lies under its name, so the
  // identity check has to go by content and not by file name.
  answers = run_load_steps(
      {"pins=" + good.string() + "," + carried_onnx_runtime().string(), "uncarried", "load=" + models.string()}, env);
  EXPECT_EQ(answers,
            "pinned\nuncarried\nOptional Silero runtime absent or does not match its pin: libonnxruntime.1.28.2.dylib "
            "does not match its pinned identity.\n");
  EXPECT_FALSE(fs::exists(marker)) << "the refused library ran its constructor";

  // The pinned library is opened and runs the model.
  fs::remove(library);
  // The old file had to be removed first because copy_file fails on an existing target. The copy
  // has the same bytes as the pinned runtime, so the same steps now end in "ok".
  fs::copy_file(carried_onnx_runtime(), library);
  answers = run_load_steps(
      {"pins=" + good.string() + "," + carried_onnx_runtime().string(), "uncarried", "load=" + models.string()}, env);
  EXPECT_EQ(answers, "pinned\nuncarried\nok\n");
}

}  // namespace
}  // namespace murmlet
