#pragma once
// A meeting transcript as text: the speaker-labelled rendering of recognized segments, the
// labelled passages that cleanup and export work on, time codes, what a meeting's warnings mean
// (whether an incomplete recognition stopped early, the audio gaps rebuilt from recognition and
// recording warnings) and the check of a text a model returns. Pure functions: no file, lock or
// thread is touched.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "meetings/meeting_record.h"
#include "recognition/shared/recognition_result.h"
#include "store/store.h"

namespace murmlet {

enum class SpeakerLabels { Disabled, Enabled };

// The text a user reads of a recognition result: speaker paragraphs when labels are enabled and
// more than one numbered speaker spoke, "You" / "Other speakers" paragraphs whenever a segment is
// the microphone side's "You" (labels enabled or not), else the result's text with each line's
// white space collapsed.
std::string speaker_labeled_text(const RecognitionResult& result, SpeakerLabels labels);

// The number of distinct "Speaker N" labels (N 0 to 255, an optional "+", leading zeros allowed,
// compared as exact texts) among the segments that have a speaker and say something.
std::size_t count_numbered_speakers(const std::vector<Segment>& segments);

// "[m:ss] label: text" paragraphs joined by a blank line. Consecutive segments of one label that
// are less than two seconds apart (or overlap) share a paragraph; a segment without a speaker is
// "Other speakers"; blank segments are left out.
std::string render_speaker_paragraphs(const std::vector<Segment>& segments);

// Each line's runs of white space collapsed to one space and its ends trimmed; empty lines
// inside the text stay, the whole is trimmed.
std::string normalize_transcript_lines(std::string_view text);

// m:ss below one hour, h:mm:ss from one hour on, rounded down; NaN and negatives count as 0.
std::string format_timecode(double seconds);
// "2:05" -> 125, "1:02:03" -> 3,723; none for any other shape.
std::optional<std::uint64_t> parse_timecode(std::string_view text);

// Whether a passage's time code has the shape m:ss or h:mm:ss: a first field of 1 to 3 ASCII
// digits, then one or two fields of exactly 2; the values are not limited ("1:99" passes).
bool is_timecode_text(std::string_view text);

// The furthest finite end (or start) of the segments, limited to 0 … duration.
double transcription_stop_point(const std::vector<Segment>& segments, double duration_seconds);

bool is_speaker_labeling_failure(std::string_view warning);
bool is_repetition_warning(std::string_view warning);
bool is_output_limit_warning(std::string_view warning);
bool is_retained_text_warning(std::string_view warning);

// Whether an incomplete recognition ended before the audio did, judged by its warnings.
bool recognition_stopped_early(RecognitionCompleteness completeness, const std::vector<std::string>& warnings);
// Whether the only thing that made a recognition incomplete was reduced repetition.
bool incomplete_only_by_repetition(RecognitionCompleteness completeness, const std::vector<std::string>& warnings);

// The "recognition" gaps that output-limit warnings stand for.
std::vector<AudioOutage> recognition_outages_from_warnings(const std::vector<Segment>& segments,
                                                           const std::vector<std::string>& warnings,
                                                           double duration_seconds);

// Keep, or remove, the "recognition" gaps, in place and in order.
void keep_recognition_outages(std::vector<AudioOutage>& outages);
void drop_recognition_outages(std::vector<AudioOutage>& outages);
bool has_recognition_outage(const std::vector<AudioOutage>& outages);

// The source gap an older recording warning describes, if it describes one that never recovered.
std::optional<AudioOutage> outage_from_recording_warning(std::string_view warning, double duration_seconds);
std::vector<AudioOutage> outages_from_recording_warnings(const std::vector<std::string>& warnings,
                                                         double duration_seconds);

// The kind of text a model was asked for, which names the text in the limit's message.
enum class ModelTextKind { Notes, Transcript };

// A model's text outcome as the record may store it: an error passes through unchanged, a text
// over the text limit or without a visible character becomes an error, any other text is
// accepted exactly as it came (not trimmed).
Result<std::string> accept_model_text(Result<std::string> outcome, ModelTextKind kind);

// Whose side of a meeting a speaker label stands for.
enum class SpeakerSide {
  Local,   // the user's own microphone
  Remote,  // the other participants, system audio
  Unknown,
};

// One labelled passage of a stored transcript.
struct TranscriptPassage {
  std::string label;  // "Transcript" when the passage has no speaker
  std::string text;
  std::optional<std::string> timecode;  // "12:05", "1:02:03"
  SpeakerSide side = SpeakerSide::Unknown;

  bool operator==(const TranscriptPassage&) const = default;
};

// A passage from one JSON object with a `text` key; `speaker`, `timecode`, `startSeconds` and
// `side` fill in the rest where they have a usable form. None for any other value.
std::optional<TranscriptPassage> passage_from_json(const json::Value& value);

// The side a label names, compared with ASCII letters lower-cased: "me", "you", "microphone",
// "local speaker" are local; "system audio", "other speaker(s)", "remote speaker" remote.
SpeakerSide classify_speaker_side(std::string_view label);

// "[time code] label: text", without the time code when there is none and without the label
// when it is "Transcript".
std::string render_passage_line(const TranscriptPassage& passage);

// The pieces of `text` between its "\n\n" separators (empty pieces stay), each one with a visible
// character replaced by `clean_one` of it; the first failure of `clean_one` ends the run. The
// caller joins the pieces with "\n\n".
using CleanParagraphStep = std::function<Result<std::string>(std::string_view paragraph)>;
Result<std::vector<std::string>> clean_paragraphs(std::string_view text, const CleanParagraphStep& clean_one);

}  // namespace murmlet
