/*
 * Labels the speakers of one audio file and writes the turns as JSON. A run reads the model's
 * constants, commits the process-wide ONNX Runtime environment, decodes the WAV to a 16 kHz mono
 * signal, loads the two graphs and wraps them as the callbacks of DiarizationGraphs.
 * diarize_signal then does the labelling through those callbacks and never sees a session. The
 * environment has to be committed before the first session is created. Failures travel as Result
 * values, so the first one ends the run and nothing is written for it.
 */
#include "diarization/worker.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/saved_wav.h"
#include "diarization/constants.h"
#include "diarization/pipeline.h"
#include "json/json.h"
#include "models/diarization_model.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "platform/onnx_runtime.h"
#include "recognition/recognizer.h"
#include "store/store.h"

namespace murmlet {
namespace {

// Half the processors, 1 to 8: the worker runs beside the application and its other workers.
int diarization_intra_op_threads() {
  // The standard lets this be 0 when the number of processors is unknown.
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors == 0) return 1;
  // The division is whole, so 1 processor gives 0 and is raised to 1, 6 give 3, and 32 give 16,
  // which is capped at 8.
  return static_cast<int>(std::clamp(processors / 2, 1u, 8u));
}

Result<platform::OnnxSession> load_diarization_graph(const std::filesystem::path& model_folder,
                                                     const std::string& file_name, int threads) {
  auto session = platform::create_onnx_session(
      model_folder / file_name, platform::OnnxSessionSettings{.discard_log = true, .intra_op_threads = threads});
  if (!session) return fail("Cannot load diarization graph " + file_name + ": " + session.error().text);
  return std::move(*session);
}

// A graph run with every output the graph declares, so that a missing name is told apart from a
// failed run.
Result<DiarizationGraphRun> run_diarization_graph(const platform::OnnxSession& session,
                                                  const std::vector<std::string>& output_names,
                                                  std::span<const platform::OnnxFloatInput> float_inputs,
                                                  std::span<const platform::OnnxInt64Input> integer_inputs) {
  auto ran = platform::run_onnx_session(session, float_inputs, integer_inputs, output_names);
  if (!ran) return fail(ran.error().text);
  DiarizationGraphRun run;
  for (const platform::OnnxOutput& output : ran->outputs) {
    // An output that is no tensor or holds another element type is still passed on, with float32
    // false, so the caller can tell a wrong type from an absent name.
    run.outputs.emplace_back(
        output.name,
        DiarizationTensor{
            .float32 = output.is_tensor && output.element_type == static_cast<int>(platform::OnnxElementType::float32),
            .shape = output.shape,
            .values = output.values});
  }
  // The tensors' values are spans, so the run has to carry the owner of their memory along; `ran`
  // itself ends with this function.
  run.holder = ran->values;
  return run;
}

// Asked once per graph after loading; the list is then passed to every run of that graph.
Result<std::vector<std::string>> graph_output_names(const platform::OnnxSession& session,
                                                    const std::string& file_name) {
  auto outputs = platform::onnx_session_outputs(session);
  if (!outputs) return fail("Cannot load diarization graph " + file_name + ": " + outputs.error().message);
  std::vector<std::string> names;
  for (const platform::OnnxValueInfo& output : *outputs) names.push_back(output.name);
  return names;
}

}  // namespace

// Reads sample by sample, so that beside the growing signal only one second of mono at the file's
// own rate is held. Each block is resampled by itself, without samples from its neighbours. At 48
// kHz stereo a block is complete after 96,000 samples, which are 48,000 frames.
Result<std::vector<float>> read_diarization_audio(const std::filesystem::path& audio_file) {
  WavSampleReader reader = MURMLET_TRY(open_wav_sample_reader(audio_file));
  const std::uint32_t rate = reader.sample_rate;
  const std::uint16_t channels = reader.channels;
  std::vector<float> signal;
  const std::uint64_t frames = remaining_wav_samples(reader) / channels;
  // An estimate of the converted length plus one second of slack: 480,000 frames at 48 kHz reserve
  // 160,000 + 16,000 floats. The lower bound of 1 keeps a rate of 0 from dividing by zero.
  signal.reserve(static_cast<std::size_t>(frames * 16'000 / std::max<std::uint32_t>(rate, 1) + 16'000));
  std::vector<float> block;
  block.reserve(rate);
  float frame_sum = 0.0f;
  std::uint16_t in_frame = 0;
  // There are two layers here: an empty outer value ends the data and the loop, while an inner one
  // without a value is a read error and ends the function.
  while (auto sample = next_wav_sample(reader)) {
    if (!*sample) return std::unexpected(sample->error());
    // Finiteness is tested first because clamp lets a NaN through, and a single NaN would spoil
    // the whole frame's sum.
    const float value = std::isfinite(**sample) ? std::clamp(**sample, -1.0f, 1.0f) : 0.0f;
    frame_sum += value;
    // Samples are interleaved, so the mean is taken only once the frame's last channel is in: 0.5
    // and -0.1 in stereo give 0.2.
    if (++in_frame < channels) continue;
    block.push_back(frame_sum / static_cast<float>(channels));
    frame_sum = 0.0f;
    in_frame = 0;
    if (block.size() == rate) {
      const std::vector<float> converted = resample_to_16k(block, rate);
      signal.insert(signal.end(), converted.begin(), converted.end());
      block.clear();
    }
  }
  // Five samples in stereo leave one over here. The file is then refused as a whole; the signal
  // gathered so far is not returned.
  if (in_frame != 0) return fail("WAV ends with an incomplete interleaved audio frame.");
  // The last block is usually shorter than a second. It is empty when the length is a whole number
  // of seconds or there were no samples, and the latter gives an empty signal rather than a
  // failure.
  if (!block.empty()) {
    const std::vector<float> converted = resample_to_16k(block, rate);
    signal.insert(signal.end(), converted.begin(), converted.end());
  }
  return signal;
}

Result<std::vector<SpeakerTurn>> run_diarization_worker(const std::filesystem::path& models_folder,
                                                        const std::filesystem::path& audio_file) {
  const std::filesystem::path model_folder = diarization_model_dir(models_folder);
  const std::filesystem::path library = onnx_runtime_library_path(models_folder, WaitForDigest::Yes);
  const DiarizationConstants constants = MURMLET_TRY(read_diarization_constants(model_folder));
  // Tested before the load, so that a runtime that is not installed gets its own message instead
  // of the loader's error.
  if (!platform::exists_following_links(library)) return fail("Speaker labeling requires the installed ONNX Runtime.");
  auto builder = platform::open_onnx_runtime_environment(library);
  if (!builder) return fail("Cannot load speaker-labeling runtime: " + builder.error().message);
  // One environment serves the whole process. If one is already committed, this run's settings
  // could not be applied to it, so the run is refused.
  if (platform::committed_onnx_runtime_environment()) {
    return fail("Speaker-labeling runtime was already initialized in this process.");
  }
  builder->discard_log = true;
  if (auto committed = platform::commit_onnx_runtime_environment(*builder); !committed) {
    return fail("Cannot load speaker-labeling runtime: " + committed.error().message);
  }
  // Decoded before the graphs are loaded, so an unreadable recording fails without the cost of
  // loading them.
  const std::vector<float> signal = MURMLET_TRY(read_diarization_audio(audio_file));
  const int threads = diarization_intra_op_threads();
  const std::string preprocessor_file = "preprocessor_core.onnx";
  const std::string model_file = "model.int8.onnx";
  // Both sessions and both name lists are locals that the callbacks below capture by reference.
  // They must stay alive until diarize_signal has returned, so `graphs` must not be handed out of
  // this function.
  const platform::OnnxSession preprocessor =
      MURMLET_TRY(load_diarization_graph(model_folder, preprocessor_file, threads));
  const platform::OnnxSession model = MURMLET_TRY(load_diarization_graph(model_folder, model_file, threads));
  const std::vector<std::string> preprocessor_outputs =
      MURMLET_TRY(graph_output_names(preprocessor, preprocessor_file));
  const std::vector<std::string> model_outputs = MURMLET_TRY(graph_output_names(model, model_file));

  DiarizationGraphs graphs;
  graphs.preprocess = [&](std::span<const float> preemphasized) {
    const platform::OnnxFloatInput input{.name = "preemphasized",
                                         .shape = {1, static_cast<std::int64_t>(preemphasized.size())},
                                         .values = preemphasized};
    return run_diarization_graph(preprocessor, preprocessor_outputs, std::span(&input, 1), {});
  };
  graphs.model = [&](std::span<const float> chunk_mel, std::int64_t mel_length, std::span<const float> context,
                     std::int64_t context_frames) {
    // The mel features come as one flat run of rows, so the frame count follows from the size:
    // 12,800 floats are 100 frames of 128 bands.
    const platform::OnnxFloatInput floats[] = {
        {.name = "chunk_mel",
         .shape = {1, static_cast<std::int64_t>(chunk_mel.size() / kDiarizationMelBands),
                   static_cast<std::int64_t>(kDiarizationMelBands)},
         .values = chunk_mel},
        {.name = "context_embeds",
         .shape = {1, context_frames, static_cast<std::int64_t>(kDiarizationHiddenSize)},
         .values = context},
    };
    // The length told to the model is passed separately from the shape above, as it need not equal
    // the number of rows. Both spans point at this call's own parameters, which live until the run
    // has returned.
    const platform::OnnxInt64Input integers[] = {
        {.name = "chunk_mel_length", .shape = {1}, .values = std::span(&mel_length, 1)},
        {.name = "context_length", .shape = {1}, .values = std::span(&context_frames, 1)},
    };
    return run_diarization_graph(model, model_outputs, floats, integers);
  };
  return diarize_signal(signal, constants, graphs);
}

Result<void> write_speaker_turns_json(const Result<std::vector<SpeakerTurn>>& outcome,
                                      const std::filesystem::path& output_file) {
  // Returned before anything is encoded or saved, so a failed run leaves the output file as it
  // was.
  if (!outcome) return std::unexpected(outcome.error());
  // An outcome without turns is a success too, and is written with an empty list.
  json::Record turns = json::Record::array();
  for (const SpeakerTurn& turn : *outcome) {
    json::Record item;
    item["start"] = turn.start_seconds;
    item["end"] = turn.end_seconds;
    item["speaker"] = turn.speaker;
    turns.push_back(std::move(item));
  }
  json::Record output;
  output["version"] = 1;
  output["turns"] = std::move(turns);
  // The whole text is encoded before the file is touched, so a failure here does not disturb an
  // earlier output.
  auto text = json::write_compact(output);
  if (!text) return fail("Cannot encode speaker labels: the turns are not valid JSON.");
  return save_file_atomically(output_file, *text);
}

}  // namespace murmlet
