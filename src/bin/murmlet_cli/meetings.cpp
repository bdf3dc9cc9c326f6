/*
 * Runs the `meetings` commands of the tool. The words are matched against a table whose rows name
 * the checks to make, the application command to send, the builder of its arguments and the way to
 * print the answer. The checks run in the row's order and gather resolved IDs, text, paths and the
 * fetched record in one MeetingRun, which the argument builder and the printer then read. A failed
 * check ends the run before the row's own command is sent, though resolving an ID or fetching a
 * record may already have called the application. `wait` is the exception to the single call: it
 * polls the record until its status is no longer a busy one.
 */
#include "bin/murmlet_cli/meetings.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text_utf8.h"
#include "bin/murmlet_cli/launch.h"
#include "bin/murmlet_cli/output.h"
#include "bin/murmlet_cli/socket_client.h"
#include "platform/files.h"

namespace murmlet::cli {

namespace fs = std::filesystem;

namespace {

using MeetingWords = std::span<const std::string>;

// A word of exactly this many hex digits is taken as a complete ID and is not looked up in the
// library.
constexpr std::size_t kFullIdChars = 32;

// The statuses that keep `wait` polling. A status that is not listed here counts as finished, so a
// new status for work in progress has to be added or the wait ends too early.
constexpr std::array<std::string_view, 6> kBusyStatuses = {
    "recording", "importing", "finalizing", "transcribing", "processingNotes", "generatingTitle",
};

std::string words_joined(MeetingWords words) {
  std::string text;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (at > 0) text += ' ';
    text += words[at];
  }
  return text;
}

// Checks the form only: whether such a meeting exists is left for the application to answer.
bool is_full_meeting_id(std::string_view word) {
  if (word.size() != kFullIdChars) return false;
  for (char c : word) {
    if (!is_ascii_hex_digit(c)) return false;
  }
  return true;
}

// Counts code points, not bytes, so "é" in its one-code-point form counts as 1 although it takes
// two bytes. Anything but a string, such as null, counts as 0.
std::size_t scalar_count(const json::Value& text) {
  return text.is_string() ? code_points(text.get_ref<const std::string&>()).size() : 0;
}

// An absent option travels as null, so the application can tell "not given" from an empty string.
json::Value text_or_null_option(const CliOptions& options, std::string_view name) {
  auto value = option_value(options, name);
  return value ? json::Value(*value) : json::Value(nullptr);
}

// What a row's checks gathered before anything is sent.
struct Prepared {
  // Holds one ID after Check::Id and one for each word after the first after Check::EachId;
  // duplicates are kept.
  std::vector<std::string> ids;  // resolved, in the order given
  std::string text;              // --text or --file
  std::string path;              // absolute
  // The application's word for the format, such as "markdown" for `md`.
  std::string format;            // mapped
  std::string preset;            // as sent
  // Stays null unless the row runs Check::FetchRecord.
  json::Value record;            // the fetched record, for the rows that replace one member
};

// One command on its way through checks, sending and printing. It refers to the caller's options
// and words without copying them, so both must outlive it.
struct MeetingRun {
  const CliOptions& options;
  MeetingWords words;
  Prepared prepared;

  // Needs a row whose checks include Id or EachId, and may be called only after that check has
  // passed; before that the list is empty and has no front.
  const std::string& id() const { return prepared.ids.front(); }
};

// The checks a row runs, in its order; each fills its part of Prepared or fails.
enum class Check { Text, Path, Format, Preset, Confirm, Id, EachId, FetchRecord };

// Maps the --preset word to the one sent. Both `formatted-transcript` and `formattedTranscript`
// become "formattedTranscript"; an unknown word gives nothing, which the caller turns into a usage
// error.
std::optional<std::string> preset_sent(std::string_view preset) {
  constexpr std::array<std::string_view, 5> kSentUnchanged = {"summary", "tasks", "speakers", "brief", "custom"};
  if (is_one_of(kSentUnchanged, preset)) return std::string(preset);
  if (preset == "formatted-transcript" || preset == "formattedTranscript") return "formattedTranscript";
  return std::nullopt;
}

// Fills the part of Prepared that belongs to `check`. Some checks build on others: Format reads
// the path that Path stored, and FetchRecord reads the ID that Id stored, so a row must list them
// in that order.
CliResult<void> run_check(Check check, MeetingRun& run) {
  Prepared& prepared = run.prepared;
  switch (check) {
    case Check::Text: {
      auto text = read_text_argument(run.options);
      if (!text) return std::unexpected(std::move(text.error()));
      prepared.text = std::move(*text);
      return {};
    }
    case Check::Path: {
      // The path is the last word in each row that runs this check, whether or not an ID stands
      // before it.
      auto path = absolute_path_argument(run.words.back());
      if (!path) return std::unexpected(std::move(path.error()));
      prepared.path = std::move(*path);
      return {};
    }
    case Check::Format: {
      // Without --format the path's extension decides, which is why the path must already be
      // prepared.
      auto format = export_format_for_path(option_value(run.options, "format"), prepared.path);
      if (!format) return std::unexpected(std::move(format.error()));
      prepared.format = std::move(*format);
      return {};
    }
    case Check::Preset: {
      // Without --preset the notes are a summary.
      auto sent = preset_sent(option_value(run.options, "preset").value_or("summary"));
      if (!sent) return usage_error("--preset is summary, tasks, speakers, brief, formatted-transcript or custom.");
      prepared.preset = std::move(*sent);
      return {};
    }
    case Check::Confirm:
      if (!run.options.confirm)
        return usage_error("Deleting a meeting removes its audio and transcript. Add --confirm.");
      return {};
    case Check::Id:
    case Check::EachId: {
      // The ID is the word after the row's first; `join` takes every word after it.
      std::size_t last = check == Check::Id ? 2 : run.words.size();
      // For `join a b c` the words number 4, so words 1 to 3 are resolved; for Check::Id the limit
      // of 2 leaves word 1 alone. Each short ID or `latest` costs one listing call, and the first
      // that cannot be resolved ends the check.
      for (std::size_t at = 1; at < last; ++at) {
        auto id = resolve_meeting_id(run.options, run.words[at]);
        if (!id) return std::unexpected(std::move(id.error()));
        prepared.ids.push_back(std::move(*id));
      }
      return {};
    }
    case Check::FetchRecord: {
      // Detach is No even under --detach, because the record itself is needed to build the
      // arguments that follow.
      auto record = call_application(run.options, "get_meeting", {{"id", run.id()}}, Detach::No);
      if (!record) return std::unexpected(std::move(record.error()));
      prepared.record = std::move(*record);
      return {};
    }
  }
  return {};
}

json::Value no_args(const MeetingRun&) { return json::Value::object(); }
json::Value id_args(const MeetingRun& run) { return {{"id", run.id()}}; }

// Unlike the optional values of `join` and `transcribe`, a missing title is sent as an empty
// string here, and a missing source as "both".
json::Value record_start_args(const MeetingRun& run) {
  return {{"title", option_value(run.options, "title").value_or("")},
          {"source", option_value(run.options, "source").value_or("both")}};
}

json::Value import_args(const MeetingRun& run) { return {{"path", run.prepared.path}}; }

json::Value join_args(const MeetingRun& run) {
  return {{"ids", run.prepared.ids}, {"title", text_or_null_option(run.options, "title")}};
}

json::Value transcribe_args(const MeetingRun& run) {
  return {{"id", run.id()}, {"model", text_or_null_option(run.options, "model")}};
}

// `save_meeting` carries the fetched record's own id, title, transcript and notes, with one of
// them replaced.
json::Value saved_record_args(const MeetingRun& run, std::string_view replaced, const std::string& text) {
  // The other three members go back just as they were fetched, so that replacing one does not
  // blank the rest.
  const json::Value& record = run.prepared.record;
  json::Value args = {{"id", member_or_null(record, "id")},
                      {"title", member_or_null(record, "title")},
                      {"transcript", member_or_null(record, "transcript")},
                      {"notes", member_or_null(record, "notes")}};
  // Must come after the object is built, since it overwrites the fetched value. For `rename`,
  // `replaced` is "title" and the transcript and notes keep their fetched values.
  args[std::string(replaced)] = text;
  return args;
}

// The row takes exactly three words, so a title with spaces has to arrive as one quoted word.
json::Value rename_args(const MeetingRun& run) { return saved_record_args(run, "title", run.words[2]); }
json::Value set_notes_args(const MeetingRun& run) { return saved_record_args(run, "notes", run.prepared.text); }
json::Value set_transcript_args(const MeetingRun& run) {
  return saved_record_args(run, "transcript", run.prepared.text);
}

json::Value rename_speaker_args(const MeetingRun& run) {
  return {{"id", run.id()}, {"from", run.words[2]}, {"to", run.words[3]}};
}

// The row pattern has already limited the third word to `on` or `off`, so anything that is not
// "on" here is "off". A missing --confirm is passed on as false and not refused by the tool.
json::Value labels_args(const MeetingRun& run) {
  return {{"id", run.id()}, {"enabled", run.words[2] == "on"}, {"confirmed", run.options.confirm}};
}

json::Value generate_notes_args(const MeetingRun& run) {
  return {{"id", run.id()},
          {"preset", run.prepared.preset},
          {"instructions", option_value(run.options, "instructions").value_or("")}};
}

json::Value export_args(const MeetingRun& run) {
  return {{"id", run.id()},
          {"path", run.prepared.path},
          {"format", run.prepared.format},
          {"transcriptVersion", run.options.cleaned ? "cleaned" : "recognized"}};
}

json::Value export_audio_args(const MeetingRun& run) { return {{"id", run.id()}, {"path", run.prepared.path}}; }

// Travels passes the user's --detach on to the application; Ignored sends the command attached
// even when the switch is given.
enum class DetachRule { Travels, Ignored };

// How a row prints: the result as it came, the brief of a returned meeting, one text member of
// the record, the wait's outcome, or the tool's own note of an export.
enum class Printer { Plain, Brief, Transcript, Notes, Wait, Exported, ExportedWithFormat };

// One form of a `meetings` command. To add a command, add a row; its pattern must guarantee every
// word index that its checks and its argument builder read.
struct MeetingRow {
  // The row's words; a word in angle brackets takes any word, and one ending in "..." takes
  // one or more.
  std::string_view words;
  // Run from left to right. Checks that need only the command line stand before Id, so that a
  // missing --confirm or an unknown format fails without calling or starting the application.
  std::vector<Check> checks;
  std::string_view command;
  // Called after all checks have passed, as it may read what they prepared.
  json::Value (*args)(const MeetingRun&);
  DetachRule detach;
  Printer printer;
};

const std::vector<MeetingRow>& meeting_rows() {
  using enum Check;
  // Built on first use and not changed afterwards, so the row pointers that the lookup hands out
  // stay valid for the whole run.
  static const std::vector<MeetingRow> rows = {
      {"", {}, "list_meetings", no_args, DetachRule::Travels, Printer::Plain},
      {"list", {}, "list_meetings", no_args, DetachRule::Travels, Printer::Plain},
      {"show <id>", {Id}, "get_meeting", id_args, DetachRule::Travels, Printer::Plain},
      {"transcript <id>", {Id}, "get_meeting", id_args, DetachRule::Ignored, Printer::Transcript},
      {"notes <id>", {Id}, "get_meeting", id_args, DetachRule::Ignored, Printer::Notes},
      {"record start", {}, "start_meeting", record_start_args, DetachRule::Travels, Printer::Brief},
      {"record stop", {}, "stop_meeting", no_args, DetachRule::Travels, Printer::Brief},
      {"import <file>", {Path}, "import_media", import_args, DetachRule::Travels, Printer::Brief},
      {"join <id> <id>...", {EachId}, "join_meetings", join_args, DetachRule::Travels, Printer::Brief},
      {"transcribe <id>", {Id}, "transcribe_meeting", transcribe_args, DetachRule::Travels, Printer::Brief},
      {"wait <id>", {Id}, "get_meeting", id_args, DetachRule::Ignored, Printer::Wait},
      {"cancel <id>", {Id}, "cancel_meeting", id_args, DetachRule::Travels, Printer::Plain},
      {"rename <id> <title>", {Id, FetchRecord}, "save_meeting", rename_args, DetachRule::Travels, Printer::Brief},
      {"speakers <id>", {Id}, "meeting_speakers", id_args, DetachRule::Travels, Printer::Plain},
      {"rename-speaker <id> <from> <to>",
       {Id},
       "rename_meeting_speaker",
       rename_speaker_args,
       DetachRule::Travels,
       Printer::Brief},
      {"labels <id> on", {Id}, "set_meeting_speaker_labels", labels_args, DetachRule::Travels, Printer::Brief},
      {"labels <id> off", {Id}, "set_meeting_speaker_labels", labels_args, DetachRule::Travels, Printer::Brief},
      {"clean <id>", {Id}, "clean_meeting", id_args, DetachRule::Travels, Printer::Brief},
      {"generate-notes <id>", {Preset, Id}, "generate_notes", generate_notes_args, DetachRule::Travels, Printer::Brief},
      {"set-notes <id>", {Text, Id, FetchRecord}, "save_meeting", set_notes_args, DetachRule::Travels, Printer::Brief},
      {"set-transcript <id>",
       {Text, Id, FetchRecord},
       "save_meeting",
       set_transcript_args,
       DetachRule::Travels,
       Printer::Brief},
      {"export <id> <path>",
       {Path, Format, Id},
       "export_meeting",
       export_args,
       DetachRule::Ignored,
       Printer::ExportedWithFormat},
      {"export-audio <id> <path>",
       {Path, Id},
       "export_meeting_audio",
       export_audio_args,
       DetachRule::Ignored,
       Printer::Exported},
      {"delete <id>", {Confirm, Id}, "delete_meeting", id_args, DetachRule::Travels, Printer::Plain},
  };
  return rows;
}

// Splits at single spaces: "labels <id> on" gives three words, and the empty pattern gives none,
// which is how the bare `meetings` command matches its row.
std::vector<std::string_view> pattern_words(std::string_view pattern) {
  std::vector<std::string_view> words;
  while (!pattern.empty()) {
    // When no space is left, `space` is npos and substr takes the whole rest as the last word.
    std::size_t space = pattern.find(' ');
    words.push_back(pattern.substr(0, space));
    pattern = space == std::string_view::npos ? std::string_view() : pattern.substr(space + 1);
  }
  return words;
}

// A fixed pattern needs the same number of words. An open-ended one sets a minimum: "join <id>
// <id>..." has three words of its own, so `join a` is refused while `join a b` and `join a b c`
// match.
bool row_matches(const MeetingRow& row, MeetingWords words) {
  std::vector<std::string_view> own = pattern_words(row.words);
  const bool open_ended = !own.empty() && own.back().ends_with("...");
  if (open_ended ? words.size() < own.size() : words.size() != own.size()) return false;
  // Only the pattern's own positions are compared; the further words of an open-ended row are
  // accepted as they are.
  for (std::size_t at = 0; at < own.size(); ++at) {
    if (!own[at].starts_with('<') && words[at] != own[at]) return false;
  }
  return true;
}

// The first matching row wins, so a row with a fixed word must stand before one that takes any
// word in the same place.
const MeetingRow* find_meeting_row(MeetingWords words) {
  for (const MeetingRow& row : meeting_rows()) {
    if (row_matches(row, words)) return &row;
  }
  return nullptr;
}

// A member that is missing or not a string prints as an empty line, not as an error.
CliResult<void> print_text_line(const json::Value& text) {
  std::string line = text.is_string() ? text.get<std::string>() : std::string();
  line.push_back('\n');
  write_standard_output(line);
  return {};
}

// `call_application` with the run's --detach switch; a returned meeting prints as its brief.
CliResult<void> call_and_print_meeting(const CliOptions& options, std::string_view command, const json::Value& args,
                                       Detach detach) {
  auto result = call_application(options, command, args, detach);
  if (!result) return std::unexpected(std::move(result.error()));
  // A "transcript" member marks the result as a meeting record. Its brief gives the lengths of the
  // transcript and notes in place of the full texts; any other result prints as it came.
  if (result->is_object() && result->contains("transcript")) return print_json(meeting_brief(*result));
  return print_json(*result);
}

// Sends the row's command and prints by its printer. It expects the row's checks to have passed on
// `run`.
CliResult<void> send_and_print(const MeetingRow& row, const MeetingRun& run) {
  const CliOptions& options = run.options;
  const Detach detach = row.detach == DetachRule::Travels && options.detach ? Detach::Yes : Detach::No;
  // Handled before the common call because the wait fetches the record itself, as often as it
  // needs; the row's command and argument builder are not used.
  if (row.printer == Printer::Wait) return wait_for_meeting(options, run.id(), application_meeting_wait(options));
  if (row.printer == Printer::Brief) return call_and_print_meeting(options, row.command, row.args(run), detach);

  auto result = call_application(options, row.command, row.args(run), detach);
  if (!result) return std::unexpected(std::move(result.error()));
  // Each printer reads either the reply or the prepared values. The two export printers report the
  // absolute path that was sent, and run only once the application has answered without an error.
  switch (row.printer) {
    case Printer::Plain: return print_json(*result);
    case Printer::Transcript:
      return print_text_line(member_or_null(*result, options.cleaned ? "cleanedTranscript" : "transcript"));
    case Printer::Notes: return print_text_line(member_or_null(*result, "notes"));
    case Printer::Exported: return print_json(json::Value{{"exported", run.prepared.path}});
    case Printer::ExportedWithFormat:
      return print_json(json::Value{{"exported", run.prepared.path}, {"format", run.prepared.format}});
    // Both have returned above; they are listed so that the switch names every printer.
    case Printer::Brief:
    case Printer::Wait: break;
  }
  return {};
}

// The rows of a meeting library list; anything but an array has none.
std::vector<json::Value> listed_meetings(const json::Value& list) {
  // With no rows, `latest` reports that there are no meetings and a prefix reports that nothing
  // matches.
  if (!list.is_array()) return {};
  return list.get<std::vector<json::Value>>();
}

// A missing or non-string status is not busy, so it ends a wait instead of keeping it polling.
bool is_busy_status(const json::Value& status) {
  return status.is_string() && is_one_of(kBusyStatuses, status.get_ref<const std::string&>());
}

// Matches lowercase words only. An extension is lowercased before it gets here, but a --format
// word is not, so `out.PDF` is accepted while `--format PDF` is an unknown format.
std::optional<std::string> map_export_format(std::string_view word) {
  if (word == "md" || word == "markdown") return "markdown";
  if (word == "txt" || word == "text") return "text";
  if (word == "htm" || word == "html") return "html";
  if (word == "pdf") return "pdf";
  if (word == "wav" || word == "audio") return "wav";
  return std::nullopt;
}

// The extension of the path's last component as the export format word: "md" when there is
// none or it is not UTF-8.
std::string extension_format_word(const std::string& path) {
  // Trailing separators and "." components name no file of their own: the last name is the one
  // before them, as path libraries read it.
  std::string_view text = path;
  // Strips one character per round until neither rule applies: "/tmp/out.html/." becomes
  // "/tmp/out.html/" and then "/tmp/out.html". A final ".." is left alone and handled below.
  for (;;) {
    if (text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text == "." || text.ends_with("/.")) {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // Nothing is left of paths such as "/" or ".", and ".." names a folder, so there is no extension
  // to read.
  if (name.empty() || name == "..") return "md";
  std::size_t dot = name.rfind('.');
  // A dot in front starts a hidden file's name and not an extension, so ".pdf" counts as having
  // none.
  if (dot == std::string_view::npos || dot == 0) return "md";
  // Only the part after the last dot counts: "report.final.HTML" gives "html". A name that ends in
  // a dot gives an empty word, which is then refused as an unknown format.
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "md";
  return ascii_lowercase(extension);
}

// All of `stream`, which must be UTF-8; the error text alone on failure.
std::expected<std::string, std::string> read_utf8_stream(std::FILE* stream) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    bytes.append(buffer, got);
    // fread returns less than it was asked for only at the end of input or on an error; the ferror
    // check below tells the two apart.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stream)) return std::unexpected(platform::error_text(platform::SystemError{errno}));
  // Checked over all the bytes at once, since a character may be split between two reads.
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

// Accepts ASCII digits with one optional leading plus: "+30" gives 30, while "", "-5", "++5" and
// "1.5" give nothing.
std::optional<std::uint64_t> whole_number_argument(const std::string& text) {
  std::string_view digits = text;
  // std::from_chars does not accept a plus sign, so it is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !all_ascii_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits alone can still be too large: 18446744073709551616, one above the 64-bit maximum, is
  // refused here instead of wrapping round.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Every listed key is always present in the brief, as null when the record lacks it, so scripts
// can rely on a fixed shape.
json::Value meeting_brief(const json::Value& record) {
  json::Value brief = json::Value::object();
  for (std::string_view key :
       {"id", "title", "status", "createdAt", "durationSeconds", "source", "transcriptionModel", "speakerLabels",
        "speakerCount", "recognitionCompleteness", "recordingWarnings", "recognitionWarnings", "error"}) {
    brief[std::string(key)] = member_or_null(record, key);
  }
  brief["transcriptChars"] = scalar_count(member_or_null(record, "transcript"));
  brief["notesChars"] = scalar_count(member_or_null(record, "notes"));
  return brief;
}

// Turns a full ID, `latest` or the start of an ID into a full ID. Only a full ID is returned
// without a call to the application.
CliResult<std::string> resolve_meeting_id(const CliOptions& options, const std::string& word) {
  if (is_full_meeting_id(word)) return word;
  auto list = call_application(options, "list_meetings", json::Value::object(), Detach::No);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<json::Value> rows = listed_meetings(*list);

  // Tested before the prefixes. It takes the first row, so the order in which the application
  // lists its meetings decides which one is the latest.
  if (word == "latest") {
    json::Value first = rows.empty() ? json::Value(nullptr) : member_or_null(rows.front(), "id");
    if (!first.is_string()) return failed_error("There are no meetings yet.");
    return first.get<std::string>();
  }
  std::vector<std::string> matching;
  for (const json::Value& row : rows) {
    json::Value id = member_or_null(row, "id");
    // The comparison is exact, letter case included. Rows without a string ID are passed over.
    if (id.is_string() && id.get_ref<const std::string&>().starts_with(word)) matching.push_back(id.get<std::string>());
  }
  if (matching.empty()) {
    return failed_error(fmt::format("No meeting ID starts with `{}`. Run `murmlet-cli meetings list`.", word));
  }
  // An ambiguous prefix is refused, never guessed, since the ID may go to a command such as
  // `delete`.
  if (matching.size() > 1) {
    return failed_error(fmt::format("`{}` matches {} meetings; use more characters.", word, matching.size()));
  }
  return matching.front();
}

// The returned wait keeps a reference to `options`, so it must not outlive them.
MeetingWait application_meeting_wait(const CliOptions& options) {
  return MeetingWait{
      .clock = system_clock(),
      .pause = [](Duration duration) { sleep_for(system_clock(), duration); },
      .fetch_record = [&options](const std::string& id) -> CliResult<json::Value> {
        return call_application(options, "get_meeting", {{"id", id}}, Detach::No);
      },
      .print_brief = [](const json::Value& brief) { return print_json(brief); },
  };
}

// Polls until the status is not busy, then prints the brief and reports the job's outcome. The
// clock, pause, fetch and printing all come from `wait`, so the loop itself does not depend on
// real time or a running application.
CliResult<void> wait_for_meeting(const CliOptions& options, const std::string& id, const MeetingWait& wait) {
  std::uint64_t timeout_seconds = kDefaultWaitSeconds;
  // Read before the first fetch, so a malformed --timeout fails without polling.
  if (auto text = option_value(options, "timeout")) {
    auto parsed = whole_number_argument(*text);
    if (!parsed) return usage_error("--timeout is a number of seconds.");
    timeout_seconds = *parsed;
  }
  const Instant started = now(wait.clock);
  for (;;) {
    auto record = wait.fetch_record(id);
    if (!record) return std::unexpected(std::move(record.error()));
    json::Value status = member_or_null(*record, "status");
    if (is_busy_status(status)) {
      // Whole seconds, rounded down: 9.9 s counts as 9 and does not yet reach a timeout of 10. As
      // the check follows a fetch, a timeout of 0 still looks once and fails only if the meeting
      // is busy. The pause is not shortened to fit, so the wait can run past its limit by about
      // one poll interval.
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(now(wait.clock) - started).count();
      if (static_cast<std::uint64_t>(waited) >= timeout_seconds) {
        return failed_error(fmt::format("Still {} after {} s.", status.get<std::string>(), timeout_seconds));
      }
      wait.pause(kMeetingPollInterval);
      continue;
    }

    // The brief is printed even for a failed job, before the error is returned, so the caller sees
    // the record's state as well as the message.
    if (auto printed = wait.print_brief(meeting_brief(*record)); !printed) return printed;
    json::Value error = member_or_null(*record, "error");
    const bool has_error = error.is_string() && !error.get_ref<const std::string&>().empty();
    if (status == "failed") return failed_error(has_error ? error.get<std::string>() : "The operation failed.");
    // A job that failed over a record that keeps its earlier status (a re-transcription keeps
    // "transcribed") leaves its error beside it: the wait is for the job, so it fails too.
    if (has_error) return failed_error(error.get<std::string>());
    return {};
  }
}

// Takes the text from exactly one source.
CliResult<std::string> read_text_argument(const CliOptions& options) {
  auto text = option_value(options, "text");
  auto file = option_value(options, "file");
  // Equal flags mean that both options were given or neither was; either way it is a usage error.
  if (text.has_value() == file.has_value()) {
    return usage_error("Pass --text \"...\" or --file <path> (use - for stdin).");
  }
  if (text) return *text;

  if (*file == "-") {
    auto bytes = read_utf8_stream(stdin);
    if (!bytes) return failed_error(std::move(bytes.error()));
    return std::move(*bytes);
  }
  // Any file that reads as a stream will do, a named pipe as well as a regular file.
  std::FILE* opened = std::fopen(file->c_str(), "rbe");
  if (opened == nullptr) {
    return failed_error(fmt::format("Cannot read {}: {}", *file, platform::error_text(platform::SystemError{errno})));
  }
  // The stream is closed on success and failure alike. The error text is already stored in
  // `bytes`, so closing the stream cannot change the reported cause.
  auto bytes = read_utf8_stream(opened);
  std::fclose(opened);
  if (!bytes) return failed_error(fmt::format("Cannot read {}: {}", *file, bytes.error()));
  return std::move(*bytes);
}

// The application is a separate process with a working directory of its own, so a relative path
// must be completed with the tool's directory before it is sent.
CliResult<std::string> absolute_path_argument(const std::string& word) {
  if (word.starts_with('/')) return word;
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return failed_error(platform::error_text(platform::SystemError{error.value()}));
  // Only joins the two parts: "../a.md" keeps its ".." in the result. Bytes that are not UTF-8 are
  // replaced.
  return lossy_utf8((current / word).native());
}

CliResult<std::string> export_format_for_path(const std::optional<std::string>& format_option,
                                              const std::string& path) {
  // An explicit --format wins over the extension: `out.txt` with `--format md` is exported as
  // markdown under that name. With neither, the word is "md".
  std::string word = format_option ? *format_option : extension_format_word(path);
  auto mapped = map_export_format(word);
  if (!mapped) return usage_error(fmt::format("Unknown export format `{}`. Use md, txt, html, pdf or wav.", word));
  return std::move(*mapped);
}

CliResult<void> run_meetings_command(const CliOptions& options, std::span<const std::string> words) {
  const MeetingRow* row = find_meeting_row(words);
  if (row == nullptr) return usage_error("Unknown meetings command: " + words_joined(words));
  MeetingRun run{options, words, {}};
  // The first failing check ends the command with its own error, and the row's command is not
  // sent.
  for (Check check : row->checks) {
    if (auto checked = run_check(check, run); !checked) return checked;
  }
  return send_and_print(*row, run);
}

}  // namespace murmlet::cli
