/*
 * Writes segments as a JSON array and reads a single segment back, with the optional fields as the
 * part where the two forms need care.
 */
#include "recognition/shared/segment.h"

#include <cmath>

namespace murmlet {

json::Value segments_to_json(const std::vector<Segment>& segments) {
  json::Value list = json::Value::array();
  for (const Segment& segment : segments) {
    json::Value value;
    value["complete"] = segment.complete;
    value["end_seconds"] =
        segment.end_seconds ? json::Value(json::float32_number(*segment.end_seconds)) : json::Value();
    value["id"] = segment.id;
    // Without a speaker the key is left out, whereas a missing end is written as null. The decoder
    // accepts an absent key or a null for both.
    if (segment.speaker) value["speaker"] = *segment.speaker;
    value["start_seconds"] =
        std::isfinite(segment.start_seconds) ? json::Value(json::float32_number(segment.start_seconds)) : json::Value();
    value["text"] = segment.text;
    list.push_back(std::move(value));
  }
  return list;
}

json::Decoded<Segment> decode_segment(const json::Value& value) {
  Segment segment;
  json::ObjectReader reader(value);
  reader.required("id", segment.id);
  reader.required("start_seconds", segment.start_seconds);
  reader.required("text", segment.text);
  reader.required("complete", segment.complete);
  reader.optional("end_seconds", segment.end_seconds, json::Null::Allowed);
  reader.optional("speaker", segment.speaker, json::Null::Allowed);
  // The reads above are not checked one by one. A missing or mistyped key surfaces here, so the
  // segment must not be used before this test.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return segment;
}

}  // namespace murmlet
