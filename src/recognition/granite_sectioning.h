#pragma once
// The WAV transcription host's Granite path: the track cut into sections at speech pauses by the
// speech gate and the retained-audio sectioner, each section transcribed by the Granite worker.
// Apart from the host, which the application reaches through recognition/granite_worker.h, only
// its tests include this.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "recognition/engines/mac_speech.h"
#include "recognition/granite_worker.h"
#include "recognition/shared/segment.h"

namespace murmlet {

// One Granite transcription of a track: nothing of it outlives the track. Sections are
// half-open ranges of the track's 16 kHz samples.
struct GraniteTranscription {
  RetainedAudioSectioner sectioner = make_granite_host_sectioner();
  SpeechRunTracker tracker;
  std::uint64_t section_start = 0;
  std::string transcript;
  std::vector<Segment> segments;
};

// One block of at most 512 samples into the sectioner and the speech gate; cuts the section
// after a closed speech run once it holds 48,000 samples, or at 320,000 samples, and collects the
// section's text.
Result<void> run_granite_sectioning(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                    GraniteTranscription& transcription, std::span<const float> block);

// The text of section [start, end): digital silence is skipped without a request, a text of only
// white space adds nothing; otherwise the text joins the transcript and becomes segment number
// `segments.size()`. "The Granite transcript reached its saved-text limit." at 2 MiB.
Result<void> collect_granite_transcript(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                        GraniteTranscription& transcription, std::span<const float> samples,
                                        std::uint64_t start, std::uint64_t end);

// The worker's text for one section. A section of more than 16,000 samples that the model finds
// too long is halved and each half transcribed the same way. An invalid text or a Ready answer
// stops the worker.
Result<std::string> transcribe_granite_section(GraniteWorker& worker, const std::atomic<bool>& cancel,
                                               std::span<const float> samples);

}  // namespace murmlet
