/*
 * Holds the text rules of a meeting transcript: rendering segments as speaker paragraphs, reading
 * and writing time codes, and turning warnings into audio outages. Segments pass through a choice
 * of labels, then are merged into paragraphs and printed with their start times. Warnings are
 * recognised by fixed phrases in their wording, so a change to that wording changes which outages
 * are found and whether recognition counts as stopped early. The remaining functions read and
 * print single passages and check or split model text. Nothing is kept between calls.
 */
#include "meetings/transcript_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

constexpr std::string_view kOutputLimitReason = "Transcription reached its output token limit; speech may be missing";
constexpr std::string_view kOmittedReason = "Transcription omitted speech after repeated output";
constexpr std::string_view kApproximateSuffix = "; time is approximate";

// The duration must not be negative, since std::clamp requires its lower bound to be at most its
// upper one.
double clamp_seconds(double value, double duration_seconds) { return std::clamp(value, 0.0, duration_seconds); }

// Empty text is refused explicitly, because all_of holds for an empty range.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// These two labels have to match kOtherSpeakers and kMicrophoneSpeaker in speaker_labels.h, which
// the merge of the two tracks writes into the segments.
constexpr std::string_view kOtherSpeakersLabel = "Other speakers";
constexpr std::string_view kMicrophoneSpeakerLabel = "You";
// Stands for "no label": render_passage_line leaves it out, and the passage readers compare
// against it.
constexpr std::string_view kUnlabeledPassageLabel = "Transcript";
constexpr std::string_view kParagraphSeparator = "\n\n";
// Two segments of one speaker closer than this read as one paragraph.
constexpr float kParagraphJoinGapSeconds = 2.0f;

// Consecutive segments of one speaker, joined.
struct SpeakerParagraph {
  std::string label;
  float start_seconds = 0;
  float end_seconds = 0;
  std::string text;
};

// "Speaker " and an optional "+" and ASCII digits of value 0 to 255, nothing after them.
bool is_numbered_speaker_label(std::string_view label) {
  constexpr std::string_view prefix = "Speaker ";
  if (!label.starts_with(prefix)) return false;
  std::string_view number = label.substr(prefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (!is_ascii_digits(number)) return false;
  unsigned value = 0;
  for (char c : number) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // "Speaker 255" passes, and "Speaker 256" stops here with the value at 256.
    if (value > 255) return false;  // also keeps a long run of digits from overflowing
  }
  return true;
}

// The pieces of `text` between the occurrences of `separator`, empty pieces included.
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // The separator must not be empty, or the search would find the same position forever. At least
  // one piece comes back, and matches do not overlap: "a", three newlines and "b" split at a
  // double newline give "a" and a newline followed by "b".
  for (std::size_t start = 0;;) {
    std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

// One line with every run of Unicode white space made one space and its ends trimmed.
void append_collapsed_line(std::string& out, std::string_view line) {
  bool pending_space = false;
  bool wrote_any = false;
  for (std::size_t offset = 0; offset < line.size();) {
    Utf8Char c = decode_utf8_char(line, offset);
    if (is_unicode_white_space(c.value)) {
      // The space is only remembered here and written before the next visible character, so white
      // space at the start and end of a line never reaches the output.
      pending_space = wrote_any;
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      wrote_any = true;
      // The bytes as they are, so that an invalid sequence passes through unchanged.
      out.append(line.substr(offset, c.length));
    }
    offset += c.length;
  }
}

// A JSON value as compact JSON text; strings that are not valid UTF-8 are written with U+FFFD
// in place of their invalid bytes rather than refused.
std::string json_value_text(const json::Value& value) {
  // The strict writer comes first; only when it refuses the value does the replacing dump run.
  if (auto text = json::write_compact(value)) return std::move(*text);
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::size_t count_numbered_speakers(const std::vector<Segment>& segments) {
  // Views into the segments' own labels, valid because the segments do not change during the
  // count.
  std::vector<std::string_view> found;
  for (const Segment& segment : segments) {
    // A speaker whose segments are all blank is not counted, as render_speaker_paragraphs would
    // print nothing for that voice.
    if (!segment.speaker || is_unicode_blank(segment.text)) continue;
    std::string_view label = *segment.speaker;
    if (!is_numbered_speaker_label(label)) continue;
    if (std::find(found.begin(), found.end(), label) == found.end()) found.push_back(label);
  }
  return found.size();
}

std::string normalize_transcript_lines(std::string_view text) {
  std::string out;
  // Collapsing never makes the text longer, so the input's size is enough.
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : split_pieces(text, "\n")) {
    if (!first) out.push_back('\n');
    first = false;
    append_collapsed_line(out, line);
  }
  // Blank lines inside the text stay as empty lines; this trim removes those at the beginning and
  // end.
  return std::string(trim_unicode_white_space(out));
}

// Takes the segments in the order given and compares each only with the last paragraph, so the
// caller has to sort them by start first. A speaker who returns after someone else opens a new
// paragraph, however short the gap.
std::string render_speaker_paragraphs(const std::vector<Segment>& segments) {
  std::vector<SpeakerParagraph> paragraphs;
  for (const Segment& segment : segments) {
    if (is_unicode_blank(segment.text)) continue;
    float start = std::isfinite(segment.start_seconds) ? std::max(segment.start_seconds, 0.0f) : 0.0f;
    // A missing, non-finite or backward end makes the segment a point at its start, so the next
    // gap is measured from there.
    float end = start;
    if (segment.end_seconds && std::isfinite(*segment.end_seconds) && *segment.end_seconds >= start)
      end = *segment.end_seconds;
    std::string_view label = segment.speaker ? std::string_view(*segment.speaker) : kOtherSpeakersLabel;
    std::string text = normalize_transcript_lines(segment.text);
    // The gap is measured in 32-bit floats, the precision the segments were recognized in.
    if (!paragraphs.empty() && paragraphs.back().label == label &&
        start - paragraphs.back().end_seconds < kParagraphJoinGapSeconds) {
      SpeakerParagraph& last = paragraphs.back();
      // The furthest end is kept, so a short segment inside a longer one does not widen the next
      // gap. With one speaker at 0 to 5 s, a segment starting at 6.5 s joins, and one starting at
      // 7 s opens a new paragraph because the gap of 2 s is not below the limit. Overlaps give a
      // negative gap and join.
      last.end_seconds = std::max(last.end_seconds, end);
      last.text.push_back(' ');
      last.text += text;
    } else {
      paragraphs.push_back({std::string(label), start, end, std::move(text)});
    }
  }

  std::string out;
  for (const SpeakerParagraph& paragraph : paragraphs) {
    if (!out.empty()) out += kParagraphSeparator;
    out += fmt::format("[{}] {}: {}", format_timecode(static_cast<double>(paragraph.start_seconds)), paragraph.label,
                       paragraph.text);
  }
  return out;
}

// Chooses among three forms: numbered speakers when labels are on and at least two are heard, the
// two sides when a microphone segment exists, and otherwise the plain text without times. The
// sides are shown even with labels off.
std::string speaker_labeled_text(const RecognitionResult& result, SpeakerLabels labels) {
  if (labels == SpeakerLabels::Enabled && count_numbered_speakers(result.segments) > 1)
    return render_speaker_paragraphs(result.segments);
  bool has_microphone_side = std::any_of(result.segments.begin(), result.segments.end(), [](const Segment& s) {
    return s.speaker && *s.speaker == kMicrophoneSpeakerLabel;
  });
  if (has_microphone_side) {
    // A copy, because the result is const. Everything but the microphone becomes "Other speakers",
    // so a lone "Speaker 1" on the system side loses its number.
    std::vector<Segment> sided = result.segments;
    for (Segment& segment : sided) {
      if (!segment.speaker || *segment.speaker != kMicrophoneSpeakerLabel)
        segment.speaker = std::string(kOtherSpeakersLabel);
    }
    return render_speaker_paragraphs(sided);
  }
  return normalize_transcript_lines(result.text);
}

// Checks the shape only: "0:75" passes here, although parse_timecode refuses it. The first field
// has one to three digits and the others exactly two, so "999:59" passes and "1000:00" does not.
bool is_timecode_text(std::string_view text) {
  std::vector<std::string_view> fields = split_pieces(text, ":");
  if (fields.size() != 2 && fields.size() != 3) return false;
  if (fields[0].size() > 3) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_ascii_digits(fields[i])) return false;
    if (i > 0 && fields[i].size() != 2) return false;
  }
  return true;
}

std::string format_timecode(double seconds) {
  std::uint64_t whole = 0;
  // Converting a double that does not fit the integer type is undefined behaviour, so the large
  // values are caught before the cast.
  if (seconds >= 18446744073709551616.0) {  // 2^64: beyond the range
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {  // false for NaN
    // Fractions are dropped, not rounded: 65.9 gives "1:05". Zero, negative values and NaN keep
    // the 0 and give "0:00".
    whole = static_cast<std::uint64_t>(std::floor(seconds));
  }
  if (whole < 3'600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
  // Hours appear from 3600 s on: 3725 gives "1:02:05".
  return fmt::format("{}:{:02}:{:02}", whole / 3'600, whole / 60 % 60, whole % 60);
}

// Reads minutes and seconds, or hours, minutes and seconds, as a count of seconds. Unlike
// is_timecode_text it sets no length limit on the first field, and overflow gives no value instead
// of wrapping.
std::optional<std::uint64_t> parse_timecode(std::string_view text) {
  std::vector<std::string_view> fields = split_pieces(text, ":");
  if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (!is_ascii_digits(field)) return std::nullopt;
    if (i > 0 && field.size() != 2) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying that value * 10 + digit still fits.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    // The first field has no such limit, so "90:00" is read as 5400 s.
    if (i > 0 && value > 59) return std::nullopt;
    if (i > 0) {
      if (total > (std::numeric_limits<std::uint64_t>::max() - value) / 60) return std::nullopt;
      // For "1:02:05" the total goes 1, 62, 3725.
      total = total * 60 + value;
    } else {
      total = value;
    }
  }
  return total;
}

// The furthest point that recognition reached, or 0 when no segment has a usable time. A segment
// without an end counts by its start, while one whose end is not finite is passed over.
double transcription_stop_point(const std::vector<Segment>& segments, double duration_seconds) {
  double furthest = 0;
  for (const Segment& segment : segments) {
    double at = segment.end_seconds ? *segment.end_seconds : segment.start_seconds;
    if (std::isfinite(at)) furthest = std::max(furthest, at);
  }
  return clamp_seconds(furthest, duration_seconds);
}

// Has to keep matching kSpeakerLabelingFailedPrefix in speaker_labels.h, which
// label_meeting_speakers puts before the worker's message.
bool is_speaker_labeling_failure(std::string_view warning) { return warning.starts_with("Speaker labeling failed:"); }

bool is_repetition_warning(std::string_view warning) {
  return contains_text(warning, "Repeated text was reduced to its first occurrence");
}

// Omitted sections count as a limit too; recognition_outages_from_warnings separates the two later
// to choose the reason.
bool is_output_limit_warning(std::string_view warning) {
  return contains_text(warning, "This section was omitted") || contains_text(warning, "output token limit") ||
         contains_text(warning, "output-token limit");
}

bool is_retained_text_warning(std::string_view warning) {
  return contains_text(warning, "Available text was retained for review");
}

bool recognition_stopped_early(RecognitionCompleteness completeness, const std::vector<std::string>& warnings) {
  if (completeness == RecognitionCompleteness::Complete) return false;
  // Warnings that explain the gap without meaning that recognition gave up early.
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const std::string& warning) {
                       // One warning of an unlisted kind is enough for an early stop. The all_of
                       // below covers incomplete results that nothing explains: no warnings at
                       // all, for which all_of is true, or only labelling failures, which say
                       // nothing about missing speech.
                       return !is_speaker_labeling_failure(warning) && !is_repetition_warning(warning) &&
                              !is_output_limit_warning(warning) && !is_retained_text_warning(warning);
                     }) ||
         std::all_of(warnings.begin(), warnings.end(),
                     [](const std::string& warning) { return is_speaker_labeling_failure(warning); });
}

// Requires at least one repetition warning, so labelling failures alone do not qualify; next to a
// repetition they are tolerated.
bool incomplete_only_by_repetition(RecognitionCompleteness completeness, const std::vector<std::string>& warnings) {
  return completeness == RecognitionCompleteness::Incomplete &&
         std::any_of(warnings.begin(), warnings.end(),
                     [](const std::string& warning) { return is_repetition_warning(warning); }) &&
         std::all_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
           return is_repetition_warning(warning) || is_speaker_labeling_failure(warning);
         });
}

// Yields nothing without an output limit warning. Otherwise it yields at least one outage: one for
// each incomplete segment that qualifies, or a single approximate point when none does.
std::vector<AudioOutage> recognition_outages_from_warnings(const std::vector<Segment>& segments,
                                                           const std::vector<std::string>& warnings,
                                                           double duration_seconds) {
  auto any_warning = [&](auto test) { return std::any_of(warnings.begin(), warnings.end(), test); };
  if (!any_warning([](const std::string& w) { return is_output_limit_warning(w); })) return {};
  bool omitted = any_warning([](const std::string& w) { return contains_text(w, "This section was omitted"); });
  bool repeated = any_warning([](const std::string& w) { return is_repetition_warning(w); });
  std::string reason(omitted ? kOmittedReason : kOutputLimitReason);

  std::vector<AudioOutage> outages;
  // With a repetition warning among them, the incomplete segments are not listed as gaps, and the
  // approximate point below stands for the loss.
  if (!repeated) {
    for (const Segment& segment : segments) {
      if (segment.complete || !std::isfinite(segment.start_seconds)) continue;
      // In the omitted case a segment that still has text is no gap, so only blank ones are
      // listed.
      if (omitted && !is_unicode_blank(segment.text)) continue;
      double start = clamp_seconds(segment.start_seconds, duration_seconds);
      double end = start;
      if (segment.end_seconds && std::isfinite(*segment.end_seconds))
        end = std::max<double>(start, *segment.end_seconds);
      // The end is cut to the duration after it was raised to the start: with 60 s of audio, a
      // segment from 50 to 70 s gives an outage from 50 to 60 s.
      outages.push_back({std::string(outage_source::kRecognition), start, std::min(end, duration_seconds), reason});
    }
  }
  if (outages.empty()) {
    auto first_incomplete =
        std::find_if(segments.begin(), segments.end(), [](const Segment& s) { return !s.complete; });
    // A start that is not finite falls back to the stop point, as does the lack of any incomplete
    // segment. Start and end are then the same, and the suffix tells the reader that the place is
    // an estimate.
    double at = first_incomplete != segments.end() && std::isfinite(first_incomplete->start_seconds)
                    ? first_incomplete->start_seconds
                    : transcription_stop_point(segments, duration_seconds);
    at = clamp_seconds(at, duration_seconds);
    outages.push_back({std::string(outage_source::kRecognition), at, at, reason + std::string(kApproximateSuffix)});
  }
  return outages;
}

void keep_recognition_outages(std::vector<AudioOutage>& outages) {
  std::erase_if(outages, [](const AudioOutage& outage) { return outage.source != outage_source::kRecognition; });
}

void drop_recognition_outages(std::vector<AudioOutage>& outages) {
  std::erase_if(outages, [](const AudioOutage& outage) { return outage.source == outage_source::kRecognition; });
}

bool has_recognition_outage(const std::vector<AudioOutage>& outages) {
  return std::any_of(outages.begin(), outages.end(),
                     [](const AudioOutage& outage) { return outage.source == outage_source::kRecognition; });
}

// Reads one recorder warning by its wording and gives an outage that lasts to the end of the
// recording, or none when the audio came back. The phrases are in lower case because the warning
// is lowercased first.
std::optional<AudioOutage> outage_from_recording_warning(std::string_view warning, double duration_seconds) {
  std::string text = ascii_lowercase(warning);
  bool recovered = contains_text(text, "reconnected") || contains_text(text, "resumed");
  bool lost = contains_text(text, "never recovered") || contains_text(text, "did not recover") ||
              contains_text(text, "never reconnected") || contains_text(text, "did not reconnect") ||
              contains_text(text, " to stop;");
  bool failed = contains_text(text, "disconnected at ") || contains_text(text, "stopped") ||
                contains_text(text, "failed") || text.starts_with("recording was interrupted");
  // An explicit loss wins over any sign of recovery, while a mere failure counts only without one.
  // "Microphone disconnected at 1:05 and resumed" gives nothing; without "and resumed" it is an
  // outage from 65 s.
  if (!lost && !(!recovered && failed)) return std::nullopt;

  std::string_view subject = text;
  // Removes the eight bytes of "earlier ", so that the source is still found at the start of the
  // text.
  if (subject.starts_with("earlier ")) subject.remove_prefix(8);
  std::string_view source = outage_source::kRecording;
  std::string reason = "Recording ended early";
  if (subject.starts_with("microphone")) {
    source = outage_source::kMicrophone;
    reason = "Microphone did not recover before recording ended";
  } else if (subject.starts_with("system")) {
    source = outage_source::kSystem;
    reason = "System audio did not recover before recording ended";
  }

  // Stays so when no time can be read, which gives an outage of zero length at the very end.
  double start = duration_seconds;
  if (std::size_t at = text.find(" at "); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 4);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t word_start = 0;
    while (word_start < rest.size() && is_space(rest[word_start])) ++word_start;
    std::size_t word_end = word_start;
    while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
    // The word after the first " at " may carry punctuation that parse_timecode would refuse:
    // "12:30;" becomes "12:30" and then 750 s.
    std::string_view word = rest.substr(word_start, word_end - word_start);
    while (!word.empty() && (word.back() == '.' || word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
    if (auto seconds = parse_timecode(word)) start = static_cast<double>(*seconds);
  }
  // A time past the end is pulled back to the duration, so the start never exceeds the end.
  return AudioOutage{std::string(source), clamp_seconds(start, duration_seconds), duration_seconds, std::move(reason)};
}

std::vector<AudioOutage> outages_from_recording_warnings(const std::vector<std::string>& warnings,
                                                         double duration_seconds) {
  std::vector<AudioOutage> outages;
  for (const std::string& warning : warnings) {
    if (auto outage = outage_from_recording_warning(warning, duration_seconds)) outages.push_back(std::move(*outage));
  }
  return outages;
}

Result<std::string> accept_model_text(Result<std::string> outcome, ModelTextKind kind) {
  // An earlier failure passes through with its own error. The limit is checked before blankness,
  // so text that breaks both rules reports the limit.
  if (!outcome) return outcome;
  std::string_view label = kind == ModelTextKind::Notes ? "Notes" : "Transcript";
  if (auto checked = check_text_limit(*outcome, label); !checked) return std::unexpected(std::move(checked).error());
  if (is_unicode_blank(*outcome)) return fail("The model returned no text.");
  return outcome;
}

SpeakerSide classify_speaker_side(std::string_view label) {
  static constexpr std::array<std::string_view, 4> kLocal = {"me", "you", "microphone", "local speaker"};
  static constexpr std::array<std::string_view, 4> kRemote = {"system audio", "other speaker", "other speakers",
                                                              "remote speaker"};
  // The whole label has to match, without trimming, so "Speaker 1" and "You " are both Unknown.
  std::string lowered = ascii_lowercase(label);
  if (is_one_of(kLocal, lowered)) return SpeakerSide::Local;
  if (is_one_of(kRemote, lowered)) return SpeakerSide::Remote;
  return SpeakerSide::Unknown;
}

// Only an object with "text" gives a passage; the other fields are optional, and one of the wrong
// type is treated as absent.
std::optional<TranscriptPassage> passage_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end()) return std::nullopt;

  TranscriptPassage passage;
  // Text that is no string is kept as its JSON form, so 42 becomes "42" and null becomes "null".
  passage.text = text->is_string() ? text->get<std::string>() : json_value_text(*text);
  auto speaker = value.find("speaker");
  passage.label = speaker != value.end() && speaker->is_string() ? speaker->get<std::string>()
                                                                 : std::string(kUnlabeledPassageLabel);

  auto timecode = value.find("timecode");
  auto start = value.find("startSeconds");
  // A time code of the wrong shape does not lose the time: with "timecode" as "soon" and
  // "startSeconds" as 65.9, the passage gets "1:05".
  if (timecode != value.end() && timecode->is_string() && is_timecode_text(timecode->get_ref<const std::string&>())) {
    passage.timecode = timecode->get<std::string>();
  } else if (start != value.end() && start->is_number() && std::isfinite(start->get<double>())) {
    passage.timecode = format_timecode(start->get<double>());
  }

  auto side = value.find("side");
  std::string_view side_word = side != value.end() && side->is_string()
                                   ? std::string_view(side->get_ref<const std::string&>())
                                   : std::string_view();
  // A stated side outranks the one the label suggests. These words match exactly, and any other
  // value falls back to the label.
  if (side_word == "other") {
    passage.side = SpeakerSide::Remote;
  } else if (side_word == "you") {
    passage.side = SpeakerSide::Local;
  } else {
    passage.side = classify_speaker_side(passage.label);
  }
  return passage;
}

std::string render_passage_line(const TranscriptPassage& passage) {
  std::string line;
  if (passage.timecode) line += fmt::format("[{}] ", *passage.timecode);
  // Gives "[0:12] Anna: Hello" for a labelled passage and "[0:12] Hello" for an unlabelled one.
  if (passage.label != kUnlabeledPassageLabel) line += fmt::format("{}: ", passage.label);
  line += passage.text;
  return line;
}

// Returns one entry for each piece between double newlines, in order, so that joining them with
// the same separator restores the layout. A failed step ends the run, and the paragraphs cleaned
// before it are dropped.
Result<std::vector<std::string>> clean_paragraphs(std::string_view text, const CleanParagraphStep& clean_one) {
  std::vector<std::string> cleaned;
  for (std::string_view paragraph : split_pieces(text, kParagraphSeparator)) {
    if (is_unicode_blank(paragraph)) {
      // Blank pieces are kept byte for byte and never reach the cleaning step.
      cleaned.emplace_back(paragraph);
    } else {
      cleaned.push_back(MURMLET_TRY(clean_one(paragraph)));
    }
  }
  return cleaned;
}

}  // namespace murmlet
