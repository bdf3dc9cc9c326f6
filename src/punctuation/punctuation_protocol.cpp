/*
 * Turns the requests to the punctuation worker and its replies into compact JSON and back. Replies
 * and Predict requests are written straight into a buffer, Load requests through a record tree.
 * Parsing first tries a strict reader that knows just the compact form of Predict and Labels; when
 * it gives up, the general decoder starts again on the same bytes and words any error. The strict
 * reader's literals must match the writers' key order and spelling, or these messages all take the
 * slower way. Calls share nothing but constant tables.
 */
#include "punctuation/punctuation_protocol.h"

#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/text_utf8.h"
#include "json/json.h"
#include "json/json_append.h"
#include "json/json_decode.h"

namespace murmlet {
namespace {

// Both name tables are indexed by the enum's value, so their order must follow the enum's
// declaration. The reading tables kLabels and kErrorKinds pair each name with its value and must
// spell the names alike, or a written message could not be read back.
constexpr std::array<std::string_view, 5> kLabelNames = {"none", "period", "comma", "question", "semicolon"};
constexpr std::array<std::string_view, 11> kErrorKindNames = {
    "Cancelled", "Missing", "Config",    "Tokenizer", "Runtime",     "Load",
    "Inference", "Output",  "Invariant", "Busy",      "Unsupported",
};
// The table's entry for an enum value; a value outside the enum (a cast from a bad code) gets an
// empty name rather than a read past the table.
template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  // The cast turns a negative value into a very large index, so the one comparison below catches
  // both ends of the range.
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// Writes the form that parse_written_form_bio_label reads back: "O" outside a span, else "B-" or
// "I-" and the class name.
void write_tag(json::SpanWriter& w, const WrittenFormTag& tag) {
  std::visit(
      [&](const auto& place) {
        using Place = std::decay_t<decltype(place)>;
        if constexpr (std::is_same_v<Place, WrittenFormOutside>) {
          json::write_raw(w, "\"O\"");
        } else {
          json::write_raw(w, std::is_same_v<Place, WrittenFormBegin> ? "\"B-" : "\"I-");
          // The class names are upper-case ASCII letters, which need no escapes.
          json::write_raw(w, written_form_class_name(place.span_class));
          json::write_raw(w, "\"");
        }
      },
      tag);
}

// The reply as write_compact writes the record with "kind" first, straight into memory: a reply
// of labels for a long text runs to a hundred kilobytes.
void write_reply(json::SpanWriter& w, const PunctuationReply& reply) {
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, PunctuationReady>) {
          json::write_raw(w, "{\"kind\":\"Ready\",\"evidence\":{\"pid\":");
          json::write_unsigned(w, body.evidence.pid);
          json::write_raw(w, ",\"libraries\":[");
          for (std::size_t i = 0; i < body.evidence.libraries.size(); ++i) {
            if (i > 0) json::write_raw(w, ",");
            // A path may hold characters that need escapes, such as a quote or a backslash, so it
            // cannot go out raw as the fixed names do.
            json::write_string(w, body.evidence.libraries[i].native());
          }
          json::write_raw(w, "]}}");
        } else {
          // These keys, in this order and without spaces, are what read_canonical_labels_response
          // compares against; change both together.
          json::write_raw(w, "{\"kind\":\"Labels\",\"labels\":[");
          for (std::size_t i = 0; i < body.labels.size(); ++i) {
            if (i > 0) json::write_raw(w, ",");
            // The label names are lower-case ASCII letters; a code outside the enum has "".
            json::write_raw(w, "\"");
            json::write_raw(w, punctuation_label_name(body.labels[i]));
            json::write_raw(w, "\"");
          }
          json::write_raw(w, "]");
          // Without spans the key is left out, while an empty list is still written as [], so the
          // reader can tell the two apart.
          if (body.spans) {
            json::write_raw(w, ",\"spans\":[");
            for (std::size_t i = 0; i < body.spans->size(); ++i) {
              if (i > 0) json::write_raw(w, ",");
              write_tag(w, (*body.spans)[i]);
            }
            json::write_raw(w, "]");
          }
          json::write_raw(w, "}");
        }
      },
      reply);
}

// An estimate rather than a bound: with quotes and comma "none" takes 7 bytes and "semicolon" 12,
// against the 11 counted for each label. For 100 labels without spans it gives 64 + 1,100 = 1,164.
std::size_t estimated_reply_bytes(const PunctuationReply& reply) {
  const auto* labels = std::get_if<PunctuationLabels>(&reply);
  if (labels == nullptr) return 256;
  return 64 + 11 * labels->labels.size() + (labels->spans ? 13 * labels->spans->size() : 0);
}

// Nothing for a time before 1970, which the wire form cannot carry.
std::optional<json::Record> time_json(const std::optional<PunctuationFileTime>& time) {
  // An absent time is a valid value and goes out as null; the empty optional on the next line
  // means that the time cannot be sent at all.
  if (!time) return json::Record(nullptr);
  if (time->seconds < 0) return std::nullopt;
  json::Record value;
  value["secs_since_epoch"] = static_cast<std::uint64_t>(time->seconds);
  value["nanos_since_epoch"] = time->nanoseconds;
  return value;
}

// A single time before 1970 in any stamp makes the whole selection unwritable, and
// write_punctuation_request_json then returns nothing for the Load.
std::optional<json::Record> selection_json(const PunctuationSelection& selection) {
  json::Record stamps = json::Record::array();
  for (const std::optional<PunctuationFileStamp>& stamp : selection.stamps) {
    if (!stamp) {
      // The null holds the missing stamp's place, so the stamps after it keep their index in the
      // array.
      stamps.push_back(nullptr);
      continue;
    }
    auto modified = time_json(stamp->modified);
    auto created = time_json(stamp->created);
    if (!modified || !created) return std::nullopt;
    json::Record entry;
    entry["bytes"] = stamp->bytes;
    entry["modified"] = std::move(*modified);
    entry["created"] = std::move(*created);
    stamps.push_back(std::move(entry));
  }
  json::Record value;
  value["root"] = selection.root.native();
  value["directory"] = selection.directory.native();
  value["overridden"] = selection.overridden;
  value["stamps"] = std::move(stamps);
  return value;
}

// Reading.

constexpr std::array<json::EnumName<PunctuationLabel>, 5> kLabels = {{
    {"none", PunctuationLabel::None},
    {"period", PunctuationLabel::Period},
    {"comma", PunctuationLabel::Comma},
    {"question", PunctuationLabel::Question},
    {"semicolon", PunctuationLabel::Semicolon},
}};
constexpr std::array<json::EnumName<PunctuationErrorKind>, 11> kErrorKinds = {{
    {"Cancelled", PunctuationErrorKind::Cancelled},
    {"Missing", PunctuationErrorKind::Missing},
    {"Config", PunctuationErrorKind::Config},
    {"Tokenizer", PunctuationErrorKind::Tokenizer},
    {"Runtime", PunctuationErrorKind::Runtime},
    {"Load", PunctuationErrorKind::Load},
    {"Inference", PunctuationErrorKind::Inference},
    {"Output", PunctuationErrorKind::Output},
    {"Invariant", PunctuationErrorKind::Invariant},
    {"Busy", PunctuationErrorKind::Busy},
    {"Unsupported", PunctuationErrorKind::Unsupported},
}};

// Which body an operation carries; the name under "op" is turned into this before the other
// members are read.
enum class PunctuationOperationKind { Load, Predict };
constexpr std::array<json::EnumName<PunctuationOperationKind>, 2> kPunctuationOperations = {{
    {"Load", PunctuationOperationKind::Load},
    {"Predict", PunctuationOperationKind::Predict},
}};
enum class PunctuationReplyKind { Ready, Labels };
constexpr std::array<json::EnumName<PunctuationReplyKind>, 2> kReplies = {{
    {"Ready", PunctuationReplyKind::Ready},
    {"Labels", PunctuationReplyKind::Labels},
}};

// The empty pointer places the error at the value being decoded itself, not at one of its members.
json::DecodeError invalid_punctuation_frame(std::string reason) {
  return json::DecodeError{json::Pointer(), std::move(reason)};
}

template <class T>
json::Decoded<T> fail_with(std::optional<json::DecodeError> error) {
  // Callers get here only after testing that the optional holds an error; an empty one must not be
  // passed. They name T themselves, as it cannot be deduced from the argument.
  return std::unexpected(std::move(*error));
}

// A time of our own files: seconds that fit the platform's signed count, nanoseconds below 1e9.
json::Decoded<PunctuationFileTime> decode_time(const json::Value& value) {
  // Read as unsigned and converted only after the range check below, because a count above
  // 9,223,372,036,854,775,807 has no signed equivalent.
  std::uint64_t seconds = 0;
  PunctuationFileTime time;
  json::ObjectReader reader(value);
  reader.required("secs_since_epoch", seconds);
  reader.required("nanos_since_epoch", time.nanoseconds);
  // The required calls return no status; a missing or malformed member shows up here, so the
  // values must not be used before this line.
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<PunctuationFileTime>(error);
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(json::DecodeError{json::Pointer("/secs_since_epoch"), "time out of range"});
  }
  // 999,999,999 is the largest part accepted; one more would be a whole second.
  if (time.nanoseconds >= 1'000'000'000) {
    return std::unexpected(json::DecodeError{json::Pointer("/nanos_since_epoch"), "nanoseconds out of range"});
  }
  time.seconds = static_cast<std::int64_t>(seconds);
  return time;
}

json::Decoded<PunctuationFileStamp> parse_punctuation_file_stamp(const json::Value& value) {
  PunctuationFileStamp stamp;
  json::ObjectReader reader(value);
  reader.required("bytes", stamp.bytes);
  // The key must be there but may be null, which gives an absent time, the same form that
  // time_json writes.
  reader.required("modified", stamp.modified, decode_time, json::Null::Allowed);
  reader.required("created", stamp.created, decode_time, json::Null::Allowed);
  // Extra members of a stamp are passed over, whereas the times nested inside it refuse them.
  if (auto error = reader.finish(json::UnknownMembers::Skip)) return fail_with<PunctuationFileStamp>(error);
  return stamp;
}

json::Decoded<std::optional<PunctuationFileStamp>> decode_stamp_entry(const json::Value& value) {
  // A null is a valid entry that keeps its position as an empty optional, the counterpart of the
  // null that selection_json pushes.
  if (value.is_null()) return std::optional<PunctuationFileStamp>();
  auto stamp = parse_punctuation_file_stamp(value);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  return std::optional<PunctuationFileStamp>(std::move(*stamp));
}

json::Decoded<PunctuationSelection> parse_punctuation_selection(const json::Value& value) {
  PunctuationSelection selection;
  json::ObjectReader reader(value);
  reader.required("root", selection.root, json::decode_path);
  reader.required("directory", selection.directory, json::decode_path);
  reader.required("overridden", selection.overridden);
  reader.required("stamps", selection.stamps, json::array_of(decode_stamp_entry));
  if (auto error = reader.finish(json::UnknownMembers::Skip)) return fail_with<PunctuationSelection>(error);
  return selection;
}

json::Decoded<PunctuationOperation> parse_punctuation_operation(const json::Value& value) {
  // The tag is looked up ahead of the reader because it decides which members are required and
  // whether unknown ones are tolerated.
  auto kind = json::decode_variant_tag<PunctuationOperationKind>(value, "op", kPunctuationOperations);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::ObjectReader reader(value);
  PunctuationOperationKind tag{};
  // Read a second time so that the reader knows "op" as an expected member; otherwise finish would
  // refuse it in a Load. The value in `tag` is not used afterwards.
  reader.required("op", tag, kPunctuationOperations);
  PunctuationOperation operation;
  json::UnknownMembers unknown = json::UnknownMembers::Refuse;
  if (*kind == PunctuationOperationKind::Load) {
    PunctuationLoad load;
    reader.required("selection", load.selection, parse_punctuation_selection);
    operation = std::move(load);
  } else {
    PunctuationPredict predict;
    reader.required("text", predict.text);
    operation = std::move(predict);
    // A Predict with extra members is still accepted, a Load with them is not. The strict reader
    // gives up on such a Predict, so it is this function that lets it through.
    unknown = json::UnknownMembers::Skip;
  }
  if (auto error = reader.finish(unknown)) return fail_with<PunctuationOperation>(error);
  return operation;
}

json::Decoded<WrittenFormTag> decode_tag_text(const json::Value& value) {
  auto text = json::decode_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto tag = parse_written_form_bio_label(*text);
  // The label parser reports plain text, which is wrapped here so that it travels like the other
  // decode errors.
  if (!tag) return std::unexpected(invalid_punctuation_frame(std::move(tag.error())));
  return *tag;
}

json::Decoded<RuntimeEvidence> decode_evidence(const json::Value& value) {
  RuntimeEvidence evidence;
  json::ObjectReader reader(value);
  reader.required("pid", evidence.pid);
  reader.required("libraries", evidence.libraries, json::array_of(json::decode_path));
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<RuntimeEvidence>(error);
  return evidence;
}

json::Decoded<PunctuationReply> decode_punctuation_reply(const json::Value& value) {
  auto kind = json::decode_variant_tag<PunctuationReplyKind>(value, "kind", kReplies);
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::ObjectReader reader(value);
  PunctuationReplyKind tag{};
  // As with "op" above, this marks "kind" as an expected member; the choice was made from the
  // earlier lookup.
  reader.required("kind", tag, kReplies);
  PunctuationReply reply;
  if (*kind == PunctuationReplyKind::Ready) {
    PunctuationReady ready;
    reader.required("evidence", ready.evidence, decode_evidence);
    reply = std::move(ready);
  } else {
    // The numbers of labels and spans are not compared here. predict_in_slot checks both against
    // its own word count.
    PunctuationLabels labels;
    reader.required("labels", labels.labels, json::array_of([](const json::Value& label) {
                      return json::decode_enum<PunctuationLabel>(label, kLabels);
                    }));
    // A missing and a null "spans" both mean the model marked no spans.
    reader.optional("spans", labels.spans, json::array_of(decode_tag_text), json::Null::Allowed);
    reply = std::move(labels);
  }
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<PunctuationReply>(error);
  return reply;
}

using ReplyResult = std::expected<PunctuationReply, PunctuationErrorKind>;

// Exactly one of "Ok" and "Err".
json::Decoded<ReplyResult> decode_punctuation_result(const json::Value& value) {
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(invalid_punctuation_frame("expected an object with one key"));
  json::ObjectReader reader(value);
  if (value.contains("Ok")) {
    PunctuationReply reply;
    reader.required("Ok", reply, decode_punctuation_reply);
    if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<ReplyResult>(error);
    return ReplyResult(std::move(reply));
  }
  // The object has one member and it is not "Ok", so a key other than "Err" fails here as a
  // missing member.
  PunctuationErrorKind kind{};
  reader.required("Err", kind, kErrorKinds);
  if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<ReplyResult>(error);
  // An error sent by the worker is still a well-formed message: the outer result succeeds and the
  // inner one carries the kind.
  return ReplyResult(std::unexpect, kind);
}

// One JSON document with no repeated keys, then the envelope's reader; the reason of a failure.
template <class Decode>
auto parse_message(std::string_view bytes, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode&, const json::Value&>::value_type, std::string> {
  // A syntax error is reported as "line:column: reason"; an error in the content gets its wording
  // from json::describe below.
  auto document = json::parse_document(bytes, json::DuplicateKeys::Refuse);
  if (!document) {
    return std::unexpected(std::to_string(document.error().line) + ":" + std::to_string(document.error().column) +
                           ": " + document.error().reason);
  }
  auto message = decode(*document);
  if (!message) return std::unexpected(json::describe(message.error()));
  return std::move(*message);
}

// The messages that go to and fro for every text, Predict and Labels, in exactly the compact
// form the writers above give them, read without building a document. The reading accepts
// nothing that the general reader would refuse and gives what it would give; anything else
// (white space, escapes it does not take, other key orders, unknown keys, errors) makes it give
// up, and the general reader decides.
struct CanonicalReader {
  // Borrowed, not copied: the bytes must outlive the reader and the views that plain_string
  // returns.
  std::string_view bytes;
  // The next unread byte. It stays at or below bytes.size(), which keeps the subtraction in
  // `literal` from wrapping around.
  std::size_t at = 0;

  // Every literal is a constant, so that each comparison is a few instructions rather than a
  // call: a reply has two per word.
  template <std::size_t N>
  bool literal(const char (&expected)[N]) {
    // N includes the literal's terminating zero, which is not part of the message.
    constexpr std::size_t size = N - 1;
    // A mismatch leaves `at` where it was, so a caller can try one literal and then another at the
    // same place. The other readers may stop midway, and after their failure the whole attempt
    // must be dropped.
    if (bytes.size() - at < size || std::memcmp(bytes.data() + at, expected, size) != 0) return false;
    at += size;
    return true;
  }

  // Digits without a sign, fraction, exponent or leading zero, at most `max`.
  std::optional<std::uint64_t> number(std::uint64_t max) {
    const std::size_t first = at;
    std::uint64_t value = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
      const auto digit = static_cast<std::uint64_t>(bytes[at] - '0');
      // Tested before the multiplication, so the value can neither pass `max` nor wrap. With max
      // 4,294,967,295 and 429,496,729 read so far, a next digit 5 still fits, while for 6 the
      // limit drops to 429,496,728 and the reader gives up.
      if (value > (max - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at;
    }
    // Refuses an empty run of digits and a leading zero: "0" passes, "07" does not.
    if (at == first || (bytes[first] == '0' && at - first > 1)) return std::nullopt;
    return value;
  }

  // A string without escapes or control characters, as it stands in the bytes (not checked as
  // UTF-8: callers compare it with ASCII names).
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    const std::size_t first = at;
    while (at < bytes.size() && bytes[at] != '"') {
      if (bytes[at] == '\\' || static_cast<unsigned char>(bytes[at]) < 0x20) return std::nullopt;
      ++at;
    }
    if (at == bytes.size()) return std::nullopt;
    // The length is taken before `at` steps over the closing quote: with `first` at 3 and the
    // quote at 9, the view has 6 bytes and reading goes on at 10.
    return bytes.substr(first, at++ - first);
  }

  // A string whose escapes are the one-character ones; valid UTF-8 like every JSON string.
  std::optional<std::string> text_string() {
    if (!literal("\"")) return std::nullopt;
    std::string text;
    // Each accepted escape turns two bytes into one, so the text cannot outgrow the bytes that are
    // left and this one reservation is enough.
    text.reserve(bytes.size() - at);
    while (true) {
      const std::size_t run = at;
      // Gathers a run of ordinary bytes to append in one go; a quote, a backslash, a control
      // character or the end of the input stops it.
      while (at < bytes.size() && bytes[at] != '"' && bytes[at] != '\\' &&
             static_cast<unsigned char>(bytes[at]) >= 0x20) {
        ++at;
      }
      text.append(bytes.substr(run, at - run));
      // A string that is cut off, or that holds a raw control character, is not valid JSON, so it
      // is left to the general reader to report.
      if (at == bytes.size() || static_cast<unsigned char>(bytes[at]) < 0x20) return std::nullopt;
      // The byte here is a quote or a backslash. The quote ends the string; after a backslash `at`
      // stands on the escaped character, which the next test makes sure exists.
      if (bytes[at++] == '"') break;
      if (at == bytes.size()) return std::nullopt;
      switch (bytes[at++]) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        default: return std::nullopt;  // \u and anything else
      }
    }
    // One check at the end covers the escapes too: each leaves a single ASCII byte, which can
    // neither complete nor split a multi-byte character.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  bool finished() const { return at == bytes.size(); }
};

// Gives up at the first byte that differs from the expected form, without a reason. Ready and
// error replies already fail at the literal that contains "Labels" and go to the general reader.
std::optional<PunctuationResponse> read_canonical_labels_response(std::string_view bytes) {
  CanonicalReader reader{bytes};
  PunctuationResponse response;
  if (!reader.literal("{\"version\":")) return std::nullopt;
  const auto version = reader.number(std::numeric_limits<std::uint32_t>::max());
  if (!version || !reader.literal(",\"request\":")) return std::nullopt;
  const auto request = reader.number(std::numeric_limits<std::uint64_t>::max());
  if (!request || !reader.literal(",\"result\":{\"Ok\":{\"kind\":\"Labels\",\"labels\":[")) return std::nullopt;
  PunctuationLabels labels;
  // A first guess at the count, which the vector may outgrow: 1,000 labels of "none" take about
  // 7,070 bytes and reserve about 880 places.
  labels.labels.reserve(bytes.size() / 8);
  // The empty list is settled first because the loop below demands an entry at once. It also
  // demands one after each comma, so a trailing comma makes the reader give up.
  if (!reader.literal("]")) {
    do {
      // Most words get no mark.
      if (reader.literal("\"none\"")) {
        labels.labels.push_back(PunctuationLabel::None);
        // In a do-while, `continue` jumps to the condition, so the comma after this label is still
        // consumed.
        continue;
      }
      const auto name = reader.plain_string();
      if (!name) return std::nullopt;
      const auto label = json::enum_named<PunctuationLabel>(*name, kLabels);
      if (!label) return std::nullopt;
      labels.labels.push_back(*label);
    } while (reader.literal(","));
    if (!reader.literal("]")) return std::nullopt;
  }
  // Without this key `spans` stays absent. A null value does not match here either, so the closing
  // literal fails and the general reader takes the message.
  if (reader.literal(",\"spans\":[")) {
    // Created before the test for "]", so that an empty list gives a present but empty vector
    // rather than an absent one.
    labels.spans.emplace();
    labels.spans->reserve(labels.labels.size());
    if (!reader.literal("]")) {
      do {
        // Most words are outside every span.
        if (reader.literal("\"O\"")) {
          labels.spans->push_back(WrittenFormOutside{});
          continue;
        }
        const auto text = reader.plain_string();
        if (!text) return std::nullopt;
        auto tag = parse_written_form_bio_label(*text);
        if (!tag) return std::nullopt;
        labels.spans->push_back(*tag);
      } while (reader.literal(","));
      if (!reader.literal("]")) return std::nullopt;
    }
  }
  // The braces close the reply, the result and the envelope. Nothing may follow them; even a
  // trailing newline sends the message to the general reader.
  if (!reader.literal("}}}") || !reader.finished()) return std::nullopt;
  // The cast loses nothing, since `number` was capped at the 32-bit maximum.
  response.version = static_cast<std::uint32_t>(*version);
  response.request = *request;
  response.result = PunctuationReply(std::move(labels));
  return response;
}

std::optional<PunctuationRequest> read_canonical_predict_request(std::string_view bytes) {
  CanonicalReader reader{bytes};
  if (!reader.literal("{\"version\":")) return std::nullopt;
  const auto version = reader.number(std::numeric_limits<std::uint32_t>::max());
  if (!version || !reader.literal(",\"request\":")) return std::nullopt;
  const auto request = reader.number(std::numeric_limits<std::uint64_t>::max());
  if (!request || !reader.literal(",\"operation\":{\"op\":\"Predict\",\"text\":")) return std::nullopt;
  auto text = reader.text_string();
  if (!text || !reader.literal("}}") || !reader.finished()) return std::nullopt;
  return PunctuationRequest{.version = static_cast<std::uint32_t>(*version),
                            .request = *request,
                            .operation = PunctuationPredict{std::move(*text)}};
}

}  // namespace

std::string_view punctuation_label_name(PunctuationLabel label) { return name_in(kLabelNames, label); }

std::string_view punctuation_error_kind_name(PunctuationErrorKind kind) { return name_in(kErrorKindNames, kind); }

bool write_punctuation_response_json(const PunctuationResponse& response, std::string& out) {
  // The response is appended to what `out` already holds. This length lets a failed write be cut
  // off again, so the caller gets its earlier content back along with false.
  const std::size_t start = out.size();
  const std::size_t estimate = 64 + (response.result ? estimated_reply_bytes(*response.result) : 0);
  const bool valid = json::append_with(out, estimate, [&](json::SpanWriter& w) {
    json::write_raw(w, "{\"version\":");
    json::write_unsigned(w, response.version);
    json::write_raw(w, ",\"request\":");
    json::write_unsigned(w, response.request);
    json::write_raw(w, ",\"result\":{");
    if (response.result) {
      json::write_raw(w, "\"Ok\":");
      write_reply(w, *response.result);
    } else {
      json::write_raw(w, "\"Err\":");
      json::write_string(w, punctuation_error_kind_name(response.result.error()));
    }
    // Closes the result and the envelope; write_reply has already closed the reply's own object.
    json::write_raw(w, "}}");
  });
  if (!valid) out.resize(start);
  return valid;
}

// Returns nothing when a Load holds a time before 1970 or when the text of a Predict could not be
// written.
std::optional<std::string> write_punctuation_request_json(const PunctuationRequest& request) {
  json::Record operation;
  if (const auto* load = std::get_if<PunctuationLoad>(&request.operation)) {
    auto selection = selection_json(load->selection);
    if (!selection) return std::nullopt;
    operation["op"] = "Load";
    operation["selection"] = std::move(*selection);
  } else {
    // A text is written straight into memory, as write_compact would write the record.
    const std::string& text = std::get<PunctuationPredict>(request.operation).text;
    std::string out;
    // Leaves an eighth of the text's length for escapes and 96 bytes for the envelope: a text of
    // 8,000 bytes gives 9,096.
    const bool valid = json::append_with(out, text.size() + text.size() / 8 + 96, [&](json::SpanWriter& w) {
      json::write_raw(w, "{\"version\":");
      json::write_unsigned(w, request.version);
      json::write_raw(w, ",\"request\":");
      json::write_unsigned(w, request.request);
      json::write_raw(w, ",\"operation\":{\"op\":\"Predict\",\"text\":");
      json::write_string(w, text);
      json::write_raw(w, "}}");
    });
    if (!valid) return std::nullopt;
    return out;
  }
  // Reached for a Load alone, as the Predict branch has returned by now.
  json::Record body;
  body["version"] = request.version;
  body["request"] = request.request;
  body["operation"] = std::move(operation);
  return json::write_compact(body);
}

std::expected<WrittenFormClass, std::string> parse_written_form_class(std::string_view text) {
  if (auto span_class = written_form_class_from_name(text)) return *span_class;
  return std::unexpected("unknown written-form class: " + std::string(text));
}

// Both reply readers call this, so they accept the same tags. Each tag is judged by itself: an
// "I-" with no "B-" before it passes, and the prefixes must be upper case.
std::expected<WrittenFormTag, std::string> parse_written_form_bio_label(std::string_view text) {
  if (text == "O") return WrittenFormOutside{};
  const bool begin = text.starts_with("B-");
  if (!begin && !text.starts_with("I-")) return std::unexpected("invalid written-form BIO label: " + std::string(text));
  auto span_class = parse_written_form_class(text.substr(2));
  if (!span_class) return std::unexpected(std::move(span_class.error()));
  if (begin) return WrittenFormBegin{*span_class};
  return WrittenFormInside{*span_class};
}

std::expected<PunctuationRequest, std::string> parse_punctuation_request(std::string_view bytes) {
  // An empty result here is no error; the bytes are simply parsed again from the start by the
  // general reader.
  if (auto request = read_canonical_predict_request(bytes)) return std::move(*request);
  return parse_message(bytes, [](const json::Value& value) -> json::Decoded<PunctuationRequest> {
    PunctuationRequest request;
    json::ObjectReader reader(value);
    // The version is read but not compared with an expected one here; that is left to the caller.
    reader.required("version", request.version);
    reader.required("request", request.request);
    reader.required("operation", request.operation, parse_punctuation_operation);
    // Unknown keys are refused at this level even for a Predict, whose own object may carry extra
    // ones.
    if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<PunctuationRequest>(error);
    return request;
  });
}

std::expected<PunctuationResponse, std::string> parse_punctuation_response(std::string_view bytes) {
  // Tried first on every response; whatever it accepts must equal what the decoder below would
  // give, so a change to the Labels form has to be made in both.
  if (auto response = read_canonical_labels_response(bytes)) return std::move(*response);
  return parse_message(bytes, [](const json::Value& value) -> json::Decoded<PunctuationResponse> {
    PunctuationResponse response;
    json::ObjectReader reader(value);
    reader.required("version", response.version);
    reader.required("request", response.request);
    reader.required("result", response.result, decode_punctuation_result);
    if (auto error = reader.finish(json::UnknownMembers::Refuse)) return fail_with<PunctuationResponse>(error);
    return response;
  });
}

}  // namespace murmlet
