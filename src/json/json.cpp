#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <vector>

namespace murmlet::json {
namespace {

// nlohmann's parser reads through an input iterator and tells its SAX handler nothing about
// where it is. This iterator publishes how far the parser has read, so that the handlers below
// can place what they refuse (a repeated key, a bracket too deep) and find where values start.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_character(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string_view byte_order_mark() { return "\xEF\xBB\xBF"; }

// The parser's progress through one text. Every SAX event moves `mark` to the bytes read so
// far. Between the previous event and the start of the next value or key lie only white space
// and at most one ',' or ':' (a number's look-ahead byte may already be read), so the next
// token starts at the first other byte after the mark.
struct Progress {
  std::string_view text;
  const char* reached = nullptr;
  std::size_t mark = 0;

  explicit Progress(std::string_view document) : text(document), reached(document.data()) {
    // nlohmann skips a leading byte order mark.
    if (text.starts_with(byte_order_mark())) mark = byte_order_mark().size();
  }

  CountingIterator begin() { return {text.data(), &reached}; }
  CountingIterator end() { return {text.data() + text.size(), &reached}; }

  std::size_t bytes_read() const { return static_cast<std::size_t>(reached - text.data()); }
  void move_mark() { mark = bytes_read(); }

  std::size_t next_token_start() const {
    std::size_t at = mark;
    while (at < text.size() && (is_json_whitespace(text[at]) || text[at] == ',' || text[at] == ':')) ++at;
    return at;
  }

  std::size_t skip_whitespace(std::size_t at) const {
    while (at < text.size() && is_json_whitespace(text[at])) ++at;
    return at;
  }

  std::size_t number_end(std::size_t start) const {
    while (start < text.size() && is_number_character(text[start])) ++start;
    return start;
  }
};

ParseFailure failure_at(std::string_view text, std::size_t offset, std::string reason) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return ParseFailure{
      .line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
      .column = offset - line_start + 1,
      .reason = std::move(reason),
  };
}

// nlohmann's messages repeat a position of their own ("[json.exception.parse_error.101] parse
// error at line 1, column 3: syntax error ...") and quote the bytes last read, which may be
// the user's text and need not be UTF-8; keep only what went wrong.
std::string reason_of(const nlohmann::detail::exception& error) {
  std::string message = error.what();
  if (std::size_t tag_end = message.find("] "); tag_end != std::string::npos) message.erase(0, tag_end + 2);
  if (message.starts_with("parse error")) {
    if (std::size_t colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  }
  if (std::size_t quoted = message.find("; last read: "); quoted != std::string::npos) {
    std::size_t expected = message.rfind("; expected ");
    message.erase(quoted, expected != std::string::npos && expected > quoted ? expected - quoted : std::string::npos);
  }
  return message;
}

// The SAX handler that builds the document, as nlohmann's own DOM parser does, and refuses
// depth and repeated keys. Containers under construction are held by pointer; a pointer into
// a parent array stays valid because nothing is appended to the parent until the child ends.
class DocumentBuilder {
 public:
  DocumentBuilder(Progress& progress, DuplicateKeys duplicates) : progress_(progress), duplicates_(duplicates) {}

  bool null() { return add_scalar(Value(nullptr)); }
  bool boolean(bool value) { return add_scalar(Value(value)); }
  bool number_integer(Value::number_integer_t value) { return add_number(Value(value)); }
  bool number_unsigned(Value::number_unsigned_t value) { return add_number(Value(value)); }
  bool number_float(Value::number_float_t value, const Value::string_t&) { return add_number(Value(value)); }
  bool string(Value::string_t& value) { return add_scalar(Value(value)); }
  bool binary(Value::binary_t&) { return refuse(progress_.next_token_start(), "binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& key) {
    auto& members = open_.back()->get_ref<Value::object_t&>();
    auto [member, inserted] = members.try_emplace(key);
    if (!inserted && duplicates_ == DuplicateKeys::Refuse) {
      return refuse(progress_.next_token_start(), "a key is repeated in one object");
    }
    member_ = &member->second;
    progress_.move_mark();
    return true;
  }

  bool parse_error(std::size_t bytes_counted, const std::string&, const nlohmann::detail::exception& error) {
    if (complete_) {
      failure_ = failure_at(progress_.text, progress_.skip_whitespace(document_end_),
                            "unexpected data after the JSON document");
      return false;
    }
    // The lexer counts the byte it stopped on (or the end of input) as read.
    std::size_t offset = bytes_counted == 0 ? 0 : bytes_counted - 1;
    // A number too large for a double is refused after it has been read; point at its start.
    if (error.id == 406) offset = progress_.next_token_start();
    failure_ = failure_at(progress_.text, offset, reason_of(error));
    return false;
  }

  Value take_document() { return std::move(root_); }
  std::optional<ParseFailure> take_failure() { return std::move(failure_); }

 private:
  Value* place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool add_scalar(Value value) {
    place(std::move(value));
    progress_.move_mark();
    if (open_.empty()) finish_document(progress_.bytes_read());
    return true;
  }

  // A number's end is not where the parser stopped: it has read one byte past it.
  bool add_number(Value value) {
    if (open_.empty()) {
      place(std::move(value));
      finish_document(progress_.number_end(progress_.next_token_start()));
      progress_.move_mark();
      return true;
    }
    return add_scalar(std::move(value));
  }

  bool open(Value::value_t type) {
    if (open_.size() >= kMaxDepth) {
      return refuse(progress_.next_token_start(),
                    "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    open_.push_back(place(Value(type)));
    progress_.move_mark();
    return true;
  }

  bool close() {
    open_.pop_back();
    progress_.move_mark();
    if (open_.empty()) finish_document(progress_.bytes_read());
    return true;
  }

  void finish_document(std::size_t end) {
    complete_ = true;
    document_end_ = end;
  }

  bool refuse(std::size_t offset, std::string reason) {
    failure_ = failure_at(progress_.text, offset, std::move(reason));
    return false;
  }

  Progress& progress_;
  DuplicateKeys duplicates_;
  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
  bool complete_ = false;
  std::size_t document_end_ = 0;
  std::optional<ParseFailure> failure_;
};

// The SAX handler that finds where the value at a pointer starts. It follows only the open
// containers on the pointer's path; a repeated key forgets what an earlier member held, as
// parsing with DuplicateKeys::KeepLast does.
class ValueLocator {
 public:
  ValueLocator(Progress& progress, std::vector<std::string> tokens) : progress_(progress), tokens_(std::move(tokens)) {}

  bool null() { return value(Kind::Scalar); }
  bool boolean(bool) { return value(Kind::Scalar); }
  bool number_integer(Value::number_integer_t) { return value(Kind::Scalar); }
  bool number_unsigned(Value::number_unsigned_t) { return value(Kind::Scalar); }
  bool number_float(Value::number_float_t, const Value::string_t&) { return value(Kind::Scalar); }
  bool string(Value::string_t&) { return value(Kind::Scalar); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return value(Kind::Object); }
  bool start_array(std::size_t) { return value(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& key) {
    Frame& frame = open_.back();
    frame.key_on_path = frame.on_path && open_.size() <= tokens_.size() && key == tokens_[open_.size() - 1];
    if (frame.key_on_path) found_.reset();
    progress_.move_mark();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::size_t> found() const { return found_; }

 private:
  enum class Kind { Scalar, Object, Array };

  struct Frame {
    bool is_array = false;
    bool on_path = false;
    bool key_on_path = false;
    std::size_t next_index = 0;
  };

  bool value(Kind kind) {
    bool on_path = true;
    if (!open_.empty()) {
      Frame& parent = open_.back();
      if (parent.is_array) {
        on_path = parent.on_path && open_.size() <= tokens_.size() &&
                  tokens_[open_.size() - 1] == std::to_string(parent.next_index);
        ++parent.next_index;
      } else {
        on_path = parent.key_on_path;
      }
    }
    bool is_target = on_path && open_.size() == tokens_.size();
    if (is_target) found_ = progress_.next_token_start();
    if (kind != Kind::Scalar) open_.push_back(Frame{.is_array = kind == Kind::Array, .on_path = on_path && !is_target});
    progress_.move_mark();
    return true;
  }

  bool close() {
    open_.pop_back();
    progress_.move_mark();
    return true;
  }

  Progress& progress_;
  std::vector<std::string> tokens_;
  std::vector<Frame> open_;
  std::optional<std::size_t> found_;
};

std::vector<std::string> tokens_of(Pointer pointer) {
  std::vector<std::string> tokens;
  while (!pointer.empty()) {
    tokens.push_back(pointer.back());
    pointer.pop_back();
  }
  std::reverse(tokens.begin(), tokens.end());
  return tokens;
}

template <class J>
std::optional<std::string> write(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const std::exception&) {
    // type_error 316: a string is not valid UTF-8 (or memory ran out); nothing is written.
    return std::nullopt;
  }
}

}  // namespace

std::expected<Value, ParseFailure> parse_document(std::string_view text, DuplicateKeys duplicates) {
  Progress progress(text);
  DocumentBuilder builder(progress, duplicates);
  try {
    if (Value::sax_parse(progress.begin(), progress.end(), &builder)) return builder.take_document();
  } catch (const std::exception& error) {
    return std::unexpected(failure_at(text, progress.bytes_read(), error.what()));
  }
  if (auto failure = builder.take_failure()) return std::unexpected(std::move(*failure));
  return std::unexpected(failure_at(text, progress.bytes_read(), "the document could not be read"));
}

std::optional<ParseFailure> locate_value(std::string_view text, const Pointer& pointer) {
  Progress progress(text);
  ValueLocator locator(progress, tokens_of(pointer));
  try {
    if (!Value::sax_parse(progress.begin(), progress.end(), &locator)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto found = locator.found();
  if (!found) return std::nullopt;
  return failure_at(text, *found, "the value at " + pointer.to_string());
}

std::optional<std::string> write_pretty(const Value& value) { return write(value, 2); }
std::optional<std::string> write_pretty(const Record& value) { return write(value, 2); }
std::optional<std::string> write_compact(const Value& value) { return write(value, -1); }
std::optional<std::string> write_compact(const Record& value) { return write(value, -1); }

double float32_number(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char digits[64];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  double result = static_cast<double>(value);
  std::from_chars(digits, written.ptr, result);
  return result;
}

ParseFailure locate_nearest_value(std::string_view text, Pointer pointer) {
  for (;;) {
    if (auto place = locate_value(text, pointer)) return *place;
    if (pointer.empty()) return ParseFailure{};
    pointer = pointer.parent_pointer();
  }
}

}  // namespace murmlet::json
