#pragma once
// One recognized passage, as every recognition result carries it and the meeting library stores
// it in its recognition files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/json_decode.h"

namespace murmlet {

struct Segment {
  std::uint64_t id = 0;
  float start_seconds = 0;
  std::optional<float> end_seconds;
  std::string text;
  std::optional<std::string> speaker;  // recognition leaves it empty
  bool complete = true;                // false when the passage needs review

  bool operator==(const Segment&) const = default;
};

// Segments by id; inserting an existing id replaces it.
using SegmentMap = std::map<std::uint64_t, Segment>;

// The stored form of a meeting's recognition file: keys sorted, seconds in their shortest 32-bit
// form, end_seconds null when absent and start_seconds null when not finite.
json::Value segments_to_json(const std::vector<Segment>& segments);

// Reads the keys id, start_seconds, end_seconds, speaker, text and complete and ignores any other.
json::Decoded<Segment> decode_segment(const json::Value& value);

}  // namespace murmlet
