/*
 * Pins down how a setup report is written as JSON, which rules it must pass and which shapes it is
 * read from. Two builders supply a valid bug report and a valid crash report, and the tests start
 * from these and change single fields. The parts are checked against each other: validation must
 * return the same text as the compact writer, and written text must decode to a report that writes
 * the same text again. Decoding looks at shape and number range, so it accepts reports that
 * validation refuses. Two text helpers, one cutting at a byte limit and one recognising plain
 * identifiers, are checked last.
 */
#include "setup/report_format.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "json/json.h"

namespace murmlet {
namespace {

// The version digit 4 opens the third group and the variant digit 9 opens the fourth; two refused
// ids below differ from this one in just those places. Copies of this value are written out in the
// expected JSON and in the id cases, so a change here has to be made there too.
constexpr std::string_view kValidId = "3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";
// Many rules share this message, so a case that expects it shows that the report was refused but
// not which rule did it. Such a case is only telling when it changes a single thing in a report
// that otherwise passes.
const std::string kCheckFields = "Check the report fields before sending.";

// Passes validation unchanged, as the first validation case proves. If it broke a rule itself, the
// refusals built on it would prove nothing. The platform macos beside a Linux os text is accepted,
// so validation does not compare those two fields.
Report bug_report() {
  return Report{.schema = 1,
                .kind = ReportKind::Bug,
                .request_id = std::string(kValidId),
                .app = ReportApp{.version = "0.28.8", .platform = "macos", .arch = "x86_64", .os = "Linux 6.1.0"},
                .notes = "The window stays blank.",
                .crash = std::nullopt,
                .diagnostics = std::nullopt};
}

// Kind and crash have to change together: validation refuses a bug report that has a crash and a
// crash report that has none.
Report crash_report() {
  Report report = bug_report();
  report.kind = ReportKind::Crash;
  report.notes = "";
  report.crash = CrashDetail{.summary = "index out of bounds", .location = "store.cpp:12", .backtrace = ""};
  return report;
}

// Takes a piece of several bytes, such as one UTF-8 character, which the count-and-char
// constructor of std::string cannot repeat.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A crash report whose compact form has exactly `bytes` bytes, padded in its diagnostics.
Report report_of_compact_size(std::size_t bytes) {
  Report report = crash_report();
  // The pad key is already in place when the size is measured, so its name, quotes and punctuation
  // count towards the base.
  report.diagnostics = json::Value::object({{"pad", ""}});
  // Each 'x' adds exactly one byte to the JSON because it needs no escape. The requested size must
  // not be below this base, since the unsigned subtraction would wrap around.
  const std::size_t base = report_to_json_string(report)->size();
  (*report.diagnostics)["pad"] = std::string(bytes - base, 'x');
  return report;
}

// Struct members keep their declared order while keys inside diagnostics are sorted at each level:
// models, events goes in and events, models comes out, and z, b becomes b, z.
TEST(ReportFormat, WritesBothFormsInDeclaredOrderWithDiagnosticsKeysSorted) {
  Report report = crash_report();
  report.crash->backtrace = "   0: main\n    at main.cpp:3:1";
  auto diagnostics = json::parse_document(R"({"models":["a"],"events":{"z":1,"b":2}})", json::DuplicateKeys::Refuse);
  ASSERT_TRUE(diagnostics.has_value());
  report.diagnostics = *diagnostics;

  // In these raw strings \n is a backslash and an n, which is the JSON escape of the real line
  // break set in the backtrace above. The leading spaces of the backtrace must survive as well.
  EXPECT_EQ(report_to_json_string(report).value(),
            R"({"schema":1,"kind":"crash","requestId":"3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f",)"
            R"("app":{"version":"0.28.8","platform":"macos","arch":"x86_64","os":"Linux 6.1.0"},"notes":"",)"
            R"("crash":{"summary":"index out of bounds","location":"store.cpp:12",)"
            R"("backtrace":"   0: main\n    at main.cpp:3:1"},"diagnostics":{"events":{"b":2,"z":1},"models":["a"]}})");
  // An absent crash and absent diagnostics are written as null and not left out, so the seven keys
  // are present in either kind of report.
  EXPECT_EQ(report_to_pretty_json(bug_report()).value(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"kind\": \"bug\",\n"
            "  \"requestId\": \"3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f\",\n"
            "  \"app\": {\n"
            "    \"version\": \"0.28.8\",\n"
            "    \"platform\": \"macos\",\n"
            "    \"arch\": \"x86_64\",\n"
            "    \"os\": \"Linux 6.1.0\"\n"
            "  },\n"
            "  \"notes\": \"The window stays blank.\",\n"
            "  \"crash\": null,\n"
            "  \"diagnostics\": null\n"
            "}");
}

TEST(ReportFormat, ValidationFollowsTheRulesInOrder) {
  struct Case {
    std::string name;
    // The report is made when the loop calls this, so the two large padded reports are built only
    // once their case is reached.
    std::function<Report()> make;
    std::optional<std::string> error;  // none: it passes
  };
  // Both parameters are captured by value because the returned lambda outlives this call. The
  // change is applied to a fresh copy, so calling the lambda twice gives the same report.
  auto with = [](Report report, std::function<void(Report&)> change) {
    return [report, change]() mutable {
      Report changed = report;
      change(changed);
      return changed;
    };
  };
  // Ids fall into two groups. Text that cannot be read as a UUID gives the id message, while a
  // real UUID in another notation, version or variant gives the general one; upper case passes.
  // Notes are limited in characters, so 4,000 emoji of four bytes (16,000 bytes) pass and 4,001
  // letters do not. The app and crash fields are limited in bytes. The compact form may reach
  // 65,536 bytes, which is 64 * 1024, and one byte more is refused.
  const Case cases[] = {
      {"a bug report", with(bug_report(), [](Report&) {}), std::nullopt},
      {"a crash report with empty notes", with(crash_report(), [](Report&) {}), std::nullopt},
      {"an id that is no UUID", with(bug_report(), [](Report& r) { r.request_id = "abc"; }), "Invalid report ID."},
      {"an empty id", with(bug_report(), [](Report& r) { r.request_id = ""; }), "Invalid report ID."},
      {"an id of 36 characters that are not all digits",
       with(bug_report(), [](Report& r) { r.request_id = "3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5g"; }),
       "Invalid report ID."},
      {"the id as 32 digits", with(bug_report(), [](Report& r) { r.request_id = "3f2c8a1e7b4d4c2a9e1f0a1b2c3d4e5f"; }),
       kCheckFields},
      {"the id in braces",
       with(bug_report(), [](Report& r) { r.request_id = "{3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f}"; }), kCheckFields},
      {"the id as a URN",
       with(bug_report(), [](Report& r) { r.request_id = "urn:uuid:3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"; }),
       kCheckFields},
      {"the id in upper case",
       with(bug_report(), [](Report& r) { r.request_id = "3F2C8A1E-7B4D-4C2A-9E1F-0A1B2C3D4E5F"; }), std::nullopt},
      {"a version 1 id", with(bug_report(), [](Report& r) { r.request_id = "3f2c8a1e-7b4d-1c2a-9e1f-0a1b2c3d4e5f"; }),
       kCheckFields},
      {"an id of another variant",
       with(bug_report(), [](Report& r) { r.request_id = "3f2c8a1e-7b4d-4c2a-cf1f-0a1b2c3d4e5f"; }), kCheckFields},
      {"schema 2", with(bug_report(), [](Report& r) { r.schema = 2; }), kCheckFields},
      {"schema 0", with(bug_report(), [](Report& r) { r.schema = 0; }), kCheckFields},
      {"4,000 characters of four bytes", with(bug_report(), [](Report& r) { r.notes = repeated("\U0001F600", 4000); }),
       std::nullopt},
      {"4,001 ASCII characters", with(bug_report(), [](Report& r) { r.notes = std::string(4001, 'a'); }), kCheckFields},
      {"bug notes of spaces and line breaks", with(bug_report(), [](Report& r) { r.notes = "  \n\t\r\n "; }),
       kCheckFields},
      {"bug notes of an em space alone", with(bug_report(), [](Report& r) { r.notes = "\u2003"; }), kCheckFields},
      {"a bug report with a crash", with(bug_report(), [](Report& r) { r.crash = CrashDetail{}; }), kCheckFields},
      {"a crash report without a crash", with(crash_report(), [](Report& r) { r.crash.reset(); }), kCheckFields},
      {"an empty version", with(bug_report(), [](Report& r) { r.app.version = ""; }), kCheckFields},
      {"a version of 81 bytes", with(bug_report(), [](Report& r) { r.app.version = std::string(81, '1'); }),
       kCheckFields},
      {"platform Linux", with(bug_report(), [](Report& r) { r.app.platform = "Linux"; }), kCheckFields},
      {"platform darwin", with(bug_report(), [](Report& r) { r.app.platform = "darwin"; }), kCheckFields},
      {"platform linux", with(bug_report(), [](Report& r) { r.app.platform = "linux"; }), std::nullopt},
      {"platform windows", with(bug_report(), [](Report& r) { r.app.platform = "windows"; }), std::nullopt},
      {"an empty arch", with(bug_report(), [](Report& r) { r.app.arch = ""; }), kCheckFields},
      {"an arch of 40 bytes", with(bug_report(), [](Report& r) { r.app.arch = std::string(40, 'a'); }), std::nullopt},
      {"an arch of 41 bytes", with(bug_report(), [](Report& r) { r.app.arch = std::string(41, 'a'); }), kCheckFields},
      {"an empty os", with(bug_report(), [](Report& r) { r.app.os = ""; }), std::nullopt},
      {"an os of 201 bytes", with(bug_report(), [](Report& r) { r.app.os = std::string(201, 'o'); }), kCheckFields},
      {"a summary of 2,001 bytes", with(crash_report(), [](Report& r) { r.crash->summary = std::string(2001, 's'); }),
       kCheckFields},
      {"a location of 301 bytes", with(crash_report(), [](Report& r) { r.crash->location = std::string(301, 'l'); }),
       kCheckFields},
      {"a backtrace of 16,384 bytes",
       with(crash_report(), [](Report& r) { r.crash->backtrace = std::string(16384, 'b'); }), std::nullopt},
      {"a backtrace of 16,385 bytes",
       with(crash_report(), [](Report& r) { r.crash->backtrace = std::string(16385, 'b'); }), kCheckFields},
      {"diagnostics as an array", with(bug_report(), [](Report& r) { r.diagnostics = json::Value::array(); }),
       kCheckFields},
      {"diagnostics as a string", with(bug_report(), [](Report& r) { r.diagnostics = json::Value("x"); }),
       kCheckFields},
      {"diagnostics as an object", with(bug_report(), [](Report& r) { r.diagnostics = json::Value::object(); }),
       std::nullopt},
      {"notes that are not UTF-8", with(bug_report(), [](Report& r) { r.notes = "bad \xff byte"; }),
       "Could not encode the report."},
      {"a compact form of 65,536 bytes", [] { return report_of_compact_size(65'536); }, std::nullopt},
      {"a compact form of 65,537 bytes", [] { return report_of_compact_size(65'537); },
       "The report exceeds 64 KB. Shorten your notes."},
      // The first failed rule decides: an id that is no UUID wins over every field.
      {"a bad id and a bad schema",
       with(bug_report(),
            [](Report& r) {
              r.request_id = "abc";
              // Schema 2 alone gives the general message, as an earlier case shows, so the id
              // message here can only come from the id being checked first.
              r.schema = 2;
            }),
       "Invalid report ID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = c.make();
    Result<std::string> validated = validate_report(report);
    if (c.error) {
      // An ASSERT leaves the whole test, so later cases do not run after it fails. It has to come
      // first because the error may only be read from a failed result.
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().message, *c.error);
    } else {
      ASSERT_TRUE(validated.has_value()) << validated.error().message;
      // What passes is exactly the compact form that is sent.
      EXPECT_EQ(*validated, report_to_json_string(report).value());
    }
  }
}

// Decoding accepts an object or an array of the seven values in order, and a kind given as a name
// or as an object holding that name with null. It does not apply the validation rules: schema 0
// and diagnostics that are a string are read here and refused by validation.
TEST(ReportFormat, ReadsOnlyReportsOfTheSevenKeys) {
  const std::string app = R"({"version":"0.28.8","platform":"macos","arch":"x86_64","os":"Linux 6.1.0"})";
  const std::string id = R"("3f2c8a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f")";
  // The rest is pasted right behind the notes, so it has to bring its own leading comma. Without
  // it the object has neither crash nor diagnostics, and it is still read.
  auto object = [&](std::string schema, std::string kind, std::string rest) {
    return "{\"schema\":" + schema + ",\"kind\":" + kind + ",\"requestId\":" + id + ",\"app\":" + app +
           ",\"notes\":\"n\"" + rest + "}";
  };
  struct Case {
    std::string text;
    // Tested for presence and not for content, so an empty pointer still means a refusal.
    std::optional<std::string> refused_at;  // the pointer of the refusal; none: it is read
  };
  // Schema has to be a whole number from 0 to 255: 256, -1, 1.5 and a quoted 1 are refused. A
  // member that is absent is reported at the place where it would stand, such as /app/os, and an
  // unknown one at its own name, such as /extra. In the array form the pointer is an index, so /4
  // is the fifth value, the notes.
  const Case cases[] = {
      {object("1", "\"bug\"", ""), std::nullopt},
      {object("1", "\"crash\"", R"(,"crash":{"summary":"s","location":"l","backtrace":"b"},"diagnostics":{"a":1})"),
       std::nullopt},
      {object("1", "{\"crash\":null}", R"(,"crash":null,"diagnostics":null)"), std::nullopt},
      {object("0", "\"bug\"", R"(,"diagnostics":"x")"), std::nullopt},
      {object("255", "\"bug\"", ""), std::nullopt},
      {"[1,\"bug\"," + id + "," + app + ",\"n\",null,null]", std::nullopt},
      {"[1,\"bug\"," + id + "," + app + ",\"n\",null]", ""},
      {"[1,\"bug\"," + id + "," + app + ",7,null,null]", "/4"},
      {"\"report\"", ""},
      {object("256", "\"bug\"", ""), "/schema"},
      {object("-1", "\"bug\"", ""), "/schema"},
      {object("1.5", "\"bug\"", ""), "/schema"},
      {object("\"1\"", "\"bug\"", ""), "/schema"},
      {object("1", "\"Bug\"", ""), "/kind"},
      {object("1", "\"feature\"", ""), "/kind"},
      {object("1", "{\"crash\":1}", ""), "/kind"},
      {object("1", "{\"bug\":null,\"crash\":null}", ""), "/kind"},
      {object("1", "\"bug\"", R"(,"extra":1)"), "/extra"},
      {object("1", "\"bug\"", R"(,"crash":{"summary":"s","location":"l"})"), "/crash/backtrace"},
      {object("1", "\"bug\"", R"(,"crash":{"summary":"s","location":"l","backtrace":"b","line":1})"), "/crash/line"},
      {R"({"schema":1,"kind":"bug","requestId":"x","app":{"version":"1","platform":"macos","arch":"a"},"notes":""})",
       "/app/os"},
      {R"({"schema":1,"kind":"bug","requestId":"x","app":{"version":"1","platform":"macos","arch":"a","os":"",)"
       R"("build":"7"},"notes":""})",
       "/app/build"},
      {R"({"schema":1,"kind":"bug","requestId":"x","app":{"version":1,"platform":"macos","arch":"a","os":""},)"
       R"("notes":""})",
       "/app/version"},
      {R"({"schema":1,"kind":"bug","requestId":"x","app":)" + app + "}", "/notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse_document(c.text, json::DuplicateKeys::Refuse);
    // The texts must all be well-formed JSON, so that a refusal below comes from decode_report and
    // not from the parser.
    ASSERT_TRUE(value.has_value());
    json::Decoded<Report> report = decode_report(*value);
    if (c.refused_at) {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().at.to_string(), *c.refused_at) << report.error().reason;
    } else {
      ASSERT_TRUE(report.has_value()) << json::describe(report.error());
    }
  }
}

TEST(ReportFormat, ReadsBackWhatItWrites) {
  Report report = crash_report();
  report.crash->backtrace = "   0: main\n    at main.cpp:3:1";
  report.diagnostics = json::Value::object({{"events", json::Value::array({"start"})}});
  // The braced list keeps both strings alive for the whole loop, so binding them by reference is
  // fine. Both forms must decode to the same report.
  for (const std::string& text : {report_to_json_string(report).value(), report_to_pretty_json(report).value()}) {
    auto value = json::parse_document(text, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(value.has_value());
    json::Decoded<Report> read = decode_report(*value);
    ASSERT_TRUE(read.has_value()) << json::describe(read.error());
    // Compares the compact texts, which covers the fields of the report in one step, the nested
    // diagnostics included.
    EXPECT_EQ(report_to_json_string(*read).value(), report_to_json_string(report).value());
  }
  // Here crash is null and diagnostics is left out, and both decode to no value. Validation would
  // refuse this crash report without a crash, but decoding does not relate kind to crash.
  json::Decoded<Report> kind_object = decode_report(*json::parse_document(
      R"({"schema":1,"kind":{"crash":null},"requestId":"x","app":{"version":"1","platform":"p","arch":"a","os":""},)"
      R"("notes":"","crash":null})",
      json::DuplicateKeys::Refuse));
  ASSERT_TRUE(kind_object.has_value());
  EXPECT_EQ(kind_object->kind, ReportKind::Crash);
  EXPECT_FALSE(kind_object->crash.has_value());
  EXPECT_FALSE(kind_object->diagnostics.has_value());
}

// Only the app block comes from the running program. The rest is known to pass, so a failure
// points at what current_report_app returns.
TEST(ReportFormat, TheRunningApplicationPassesValidation) {
  const ReportApp app = current_report_app();
  EXPECT_EQ(app.version, MURMLET_VERSION);
  EXPECT_EQ(app.platform, "macos");
  Report report = crash_report();
  report.app = app;
  Result<std::string> validated = validate_report(report);
  // Arch and os are printed because their text depends on the machine: an arch of 41 bytes or an
  // os of 201 bytes would be refused.
  EXPECT_TRUE(validated.has_value()) << app.arch << " / " << app.os;
}

TEST(ReportFormat, CutsTextsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  // The limit counts bytes, and a character that does not fit whole is dropped. In the first row
  // the accented letter takes bytes 2 and 3, so a limit of 2 leaves only the a. The euro sign
  // needs three bytes, so it vanishes at 2 and stays at 3. A limit beyond the end returns the text
  // unchanged.
  const Case cases[] = {
      {"a\u00e9", 2, "a"}, {"abc", 5, "abc"},        {"abc", 3, "abc"},     {"abc", 0, ""},
      {"\u20acx", 2, ""},  {"\u20acx", 3, "\u20ac"}, {"\U0001F600", 3, ""}, {"", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.max_bytes));
    EXPECT_EQ(truncate_at_char_boundary(c.text, c.max_bytes), c.expected);
  }
  // Letters, digits, hyphen, dot and underscore count as plain.
  for (std::string_view plain : {"", "model-1.2_b", "ABCxyz09"}) EXPECT_TRUE(is_plain_identifier(plain)) << plain;
  // A slash is refused, so a model name in the form org/model is not plain. Neither is a letter
  // outside ASCII, nor a name with a trailing line break.
  for (std::string_view other : {"a b", "a/b", "caf\u00e9", "x:y", "a\n"})
    EXPECT_FALSE(is_plain_identifier(other)) << other;
}

}  // namespace
}  // namespace murmlet
