#include "meetings/transcript_text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/text_utf8.h"

namespace murmlet {

namespace {

constexpr std::string_view kOutputLimitReason = "Transcription reached its output token limit; speech may be missing";
constexpr std::string_view kOmittedReason = "Transcription omitted speech after repeated output";
constexpr std::string_view kApproximateSuffix = "; time is approximate";

double clamp_seconds(double value, double duration_seconds) { return std::clamp(value, 0.0, duration_seconds); }

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string format_timecode(double seconds) {
  std::uint64_t whole = 0;
  if (seconds >= 18446744073709551616.0) {  // 2^64: beyond the range
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {  // false for NaN
    whole = static_cast<std::uint64_t>(std::floor(seconds));
  }
  if (whole < 3'600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
  return fmt::format("{}:{:02}:{:02}", whole / 3'600, whole / 60 % 60, whole % 60);
}

std::optional<std::uint64_t> parse_timecode(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (!is_ascii_digits(field)) return std::nullopt;
    if (i > 0 && field.size() != 2) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    if (i > 0 && value > 59) return std::nullopt;
    if (i > 0) {
      if (total > (std::numeric_limits<std::uint64_t>::max() - value) / 60) return std::nullopt;
      total = total * 60 + value;
    } else {
      total = value;
    }
  }
  return total;
}

double transcription_stop_point(const std::vector<Segment>& segments, double duration_seconds) {
  double furthest = 0;
  for (const Segment& segment : segments) {
    double at = segment.end_seconds ? *segment.end_seconds : segment.start_seconds;
    if (std::isfinite(at)) furthest = std::max(furthest, at);
  }
  return clamp_seconds(furthest, duration_seconds);
}

bool is_speaker_labeling_failure(std::string_view warning) { return warning.starts_with("Speaker labeling failed:"); }

bool is_repetition_warning(std::string_view warning) {
  return contains_text(warning, "Repeated text was reduced to its first occurrence");
}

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
                       return !is_speaker_labeling_failure(warning) && !is_repetition_warning(warning) &&
                              !is_output_limit_warning(warning) && !is_retained_text_warning(warning);
                     }) ||
         std::all_of(warnings.begin(), warnings.end(),
                     [](const std::string& warning) { return is_speaker_labeling_failure(warning); });
}

bool incomplete_only_by_repetition(RecognitionCompleteness completeness, const std::vector<std::string>& warnings) {
  return completeness == RecognitionCompleteness::Incomplete &&
         std::any_of(warnings.begin(), warnings.end(),
                     [](const std::string& warning) { return is_repetition_warning(warning); }) &&
         std::all_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
           return is_repetition_warning(warning) || is_speaker_labeling_failure(warning);
         });
}

std::vector<AudioOutage> recognition_outages_from_warnings(const std::vector<Segment>& segments,
                                                           const std::vector<std::string>& warnings,
                                                           double duration_seconds) {
  auto any_warning = [&](auto test) { return std::any_of(warnings.begin(), warnings.end(), test); };
  if (!any_warning([](const std::string& w) { return is_output_limit_warning(w); })) return {};
  bool omitted = any_warning([](const std::string& w) { return contains_text(w, "This section was omitted"); });
  bool repeated = any_warning([](const std::string& w) { return is_repetition_warning(w); });
  std::string reason(omitted ? kOmittedReason : kOutputLimitReason);

  std::vector<AudioOutage> outages;
  if (!repeated) {
    for (const Segment& segment : segments) {
      if (segment.complete || !std::isfinite(segment.start_seconds)) continue;
      if (omitted && !is_unicode_blank(segment.text)) continue;
      double start = clamp_seconds(segment.start_seconds, duration_seconds);
      double end = start;
      if (segment.end_seconds && std::isfinite(*segment.end_seconds))
        end = std::max<double>(start, *segment.end_seconds);
      outages.push_back({std::string(outage_source::kRecognition), start, std::min(end, duration_seconds), reason});
    }
  }
  if (outages.empty()) {
    auto first_incomplete =
        std::find_if(segments.begin(), segments.end(), [](const Segment& s) { return !s.complete; });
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

std::optional<AudioOutage> outage_from_recording_warning(std::string_view warning, double duration_seconds) {
  std::string text = ascii_lowercase(warning);
  bool recovered = contains_text(text, "reconnected") || contains_text(text, "resumed");
  bool lost = contains_text(text, "never recovered") || contains_text(text, "did not recover") ||
              contains_text(text, "never reconnected") || contains_text(text, "did not reconnect") ||
              contains_text(text, " to stop;");
  bool failed = contains_text(text, "disconnected at ") || contains_text(text, "stopped") ||
                contains_text(text, "failed") || text.starts_with("recording was interrupted");
  if (!lost && !(!recovered && failed)) return std::nullopt;

  std::string_view subject = text;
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

  double start = duration_seconds;
  if (std::size_t at = text.find(" at "); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 4);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t word_start = 0;
    while (word_start < rest.size() && is_space(rest[word_start])) ++word_start;
    std::size_t word_end = word_start;
    while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
    std::string_view word = rest.substr(word_start, word_end - word_start);
    while (!word.empty() && (word.back() == '.' || word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
    if (auto seconds = parse_timecode(word)) start = static_cast<double>(*seconds);
  }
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

}  // namespace murmlet
