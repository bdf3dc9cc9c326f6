// murmlet-cli run as a program against a fake control socket under a temporary HOME.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/murmlet_cli/fake_cli_server.h"
#include "bin/murmlet_cli/socket_client.h"
#include "bin/murmlet_cli/usage.h"
#include "json/json.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::error_reply;
using testing::FakeCliServer;
using testing::ok_reply;
using testing::ProgramRun;
using testing::TempDir;

const std::string kUsageFooter = "Run `murmlet-cli help` for usage.\n";
const std::string kNoSocket = "error: Murmlet is not running (No such file or directory).\n";

std::string request_line(std::string_view command, std::string_view args, bool detach) {
  return "{\"version\":1,\"command\":\"" + std::string(command) + "\",\"args\":" + std::string(args) +
         ",\"detach\":" + (detach ? "true" : "false") + "}\n";
}

// A fresh HOME and data folder for every test, so nothing reaches the real ones.
struct CliSandbox {
  TempDir home;
  TempDir data;

  fs::path socket_path() const { return home.path() / "Library" / "Application Support" / "Murmlet" / "cli.sock"; }

  ProgramRun run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), MURMLET_CLI_BINARY);
    return testing::run_program(MURMLET_CLI_BINARY, arguments,
                                {{"HOME", home.path().string()},
                                 {"MURMLET_DATA_DIR", data.path().string()},
                                 {"DISPLAY", ""},
                                 {"WAYLAND_DISPLAY", ""}});
  }
};

const json::Value kSettings = {{"asrModel", "qwen3-asr-0.6b"}, {"autoStopSeconds", 60}, {"hotkeyMode", "toggle"},
                               {"meetingAsrModel", ""},        {"microphone", "USB"},   {"theme", "system"}};

std::string state_reply(const json::Value& settings = kSettings) {
  return ok_reply({{"version", "0.28.8"}, {"state", "idle"}, {"settings", settings}, {"revision", 4}});
}

TEST(CliProgram, PrintsUsageAndVersionWithoutTheApplication) {
  CliSandbox sandbox;
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProgramRun run = sandbox.run(arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output, cli::usage_text());
    EXPECT_EQ(run.standard_error, "");
  }
  std::string usage(cli::usage_text());
  EXPECT_TRUE(
      usage.starts_with("murmlet-cli " MURMLET_VERSION ": control Murmlet from a terminal, script or agent.\n\n"));
  EXPECT_NE(usage.find("\n  settings set key=value ...     Change settings (values are JSON where they parse)\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n  version\n"));

  for (const auto& arguments : std::vector<std::vector<std::string>>{{"version"}, {"-V"}, {"--version", "--detach"}}) {
    ProgramRun run = sandbox.run(arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output, "murmlet-cli " MURMLET_VERSION " (protocol 1)\n");
  }
}

TEST(CliProgram, RefusesWrongCommandLinesWithUsageAndSendsNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--title"}, "--title needs a value."},
      {{"status", "--model"}, "--model needs a value."},
      {{"help", "meetings"}, "Unknown command: help meetings"},
      {{"status", "now"}, "Unknown command: status now"},
      {{"open", "a", "b"}, "Unknown command: open a b"},
      {{"invoke"}, "Unknown command: invoke"},
      {{"invoke", "a", "{}", "x"}, "Unknown command: invoke a {} x"},
      {{"Status"}, "Unknown command: Status"},
      {{"", "-x", "--"}, "Unknown command:  -x --"},
      {{"settings", "frob"}, "Use `settings get [key]` or `settings set key=value ...`."},
      {{"settings", "set"}, "Use `settings get [key]` or `settings set key=value ...`."},
      {{"settings", "get", "a", "b"}, "Use `settings get [key]` or `settings set key=value ...`."},
      {{"invoke", "get_meeting", "{bad"},
       "Arguments must be a JSON object: syntax error while parsing object key - invalid literal; expected string "
       "literal at line 1, column 2"},
      {{"invoke", "get_meeting", "{} {}"},
       "Arguments must be a JSON object: unexpected data after the JSON document at line 1, column 4"},
  };
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProgramRun run = sandbox.run(c.arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "error: " + c.message + "\n" + kUsageFooter);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(CliProgram, SendsEachGrammarRowAsItsApplicationCommand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string request;
  };
  const Case cases[] = {
      {{"ping"}, request_line("ping", "{}", false)},
      {{"--detach", "ping"}, request_line("ping", "{}", true)},
      {{"ping", "--detach=1"}, request_line("ping", "{}", false)},
      {{"models"}, request_line("get_model_library", "{}", false)},
      {{"models", "list", "--detach"}, request_line("get_model_library", "{}", true)},
      {{"ai"}, request_line("get_ai_settings", "{}", false)},
      {{"ai", "settings"}, request_line("get_ai_settings", "{}", false)},
      {{"vocabulary", "list"}, request_line("get_vocabulary", "{}", false)},
      {{"diagnostics"}, request_line("get_diagnostics", "{}", false)},
      {{"snapshot", "--unknown-option", "x"}, request_line("get_snapshot", "{}", false)},
      {{"commands"}, request_line("commands", "{}", false)},
      {{"open"}, request_line("show_page", R"({"page":"dictation"})", false)},
      {{"open", "meetings", "--detach"}, request_line("show_page", R"({"page":"meetings"})", true)},
      {{"open", "no-such-page"}, request_line("show_page", R"({"page":"no-such-page"})", false)},
      {{"invoke", "get_state"}, request_line("get_state", "{}", false)},
      {{"invoke", "get_meeting", R"( {"id":"x","b":[1,2.5]} )"},
       request_line("get_meeting", R"({"b":[1,2.5],"id":"x"})", false)},
      {{"invoke", "made_up", "[1]", "--detach"}, request_line("made_up", "[1]", true)},
      {{"quit", "--detach"}, request_line("quit_app", "{}", false)},
      {{"status", "--detach"}, request_line("get_state", "{}", false)},
      {{"settings", "--detach"}, request_line("get_state", "{}", false)},
  };
  const json::Value result = {{"fine", true}};
  std::map<std::string, std::string> replies;
  for (std::string name :
       {"ping", "get_model_library", "get_ai_settings", "get_vocabulary", "get_diagnostics", "get_snapshot", "commands",
        "show_page", "get_state", "get_meeting", "made_up", "quit_app"}) {
    replies[name] = ok_reply(result);
  }
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(), replies);
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProgramRun run = sandbox.run(c.arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_error, "");
    // One connection per run: the application answered, so nothing was started or probed.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back(), c.request);
    seen = requests.size();
  }
}

TEST(CliProgram, PrintsResultsIndentedWithSortedKeysAndNumbersInTheirForm) {
  const std::string reply =
      R"({"ok":true,"result":{"b":1,"a":[],"c":{},"Z":[{"y":null,"x":false}],"d":0.1,"e":"é\"\\\u0001\n","f":[1,2.5,-3,1e300,30.0,18446744073709551615]}})"
      "\n";
  const std::string expected = R"({
  "Z": [
    {
      "x": false,
      "y": null
    }
  ],
  "a": [],
  "b": 1,
  "c": {},
  "d": 0.1,
  "e": "é\"\\\u0001\n",
  "f": [
    1,
    2.5,
    -3,
    1e+300,
    30.0,
    18446744073709551615
  ]
}
)";
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(), {{"get_diagnostics", reply}, {"ping", ok_reply("pong")}});
  ProgramRun run = sandbox.run({"diagnostics"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, expected);
  EXPECT_EQ(sandbox.run({"ping"}).standard_output, "\"pong\"\n");
}

TEST(CliProgram, StatusCopiesTheStateAndTheSelectedModels) {
  CliSandbox sandbox;
  const std::string tool = fs::canonical(MURMLET_CLI_BINARY).string();
  {
    json::Value settings = {{"asrModel", "dictation-model"},
                            {"meetingAsrModel", "meeting-model"},
                            {"meetingSpeakerLabels", true},
                            {"notesModel", "notes-model"}};
    FakeCliServer server(sandbox.socket_path(), {{"get_state", ok_reply({{"version", "0.28.8"},
                                                                         {"state", "recording"},
                                                                         {"meetingRecording", true},
                                                                         {"activeMeetingId", "m1"},
                                                                         {"error", nullptr},
                                                                         {"settings", settings},
                                                                         {"other", 1}})}});
    ProgramRun run = sandbox.run({"status"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output,
              "{\n"
              "  \"activeMeetingId\": \"m1\",\n"
              "  \"cli\": " +
                  json::Value(tool).dump() +
                  ",\n"
                  "  \"dictationModel\": \"dictation-model\",\n"
                  "  \"error\": null,\n"
                  "  \"meetingModel\": \"meeting-model\",\n"
                  "  \"meetingRecording\": true,\n"
                  "  \"meetingSpeakerLabels\": true,\n"
                  "  \"notesModel\": \"notes-model\",\n"
                  "  \"state\": \"recording\",\n"
                  "  \"version\": \"0.28.8\"\n"
                  "}\n");
  }
  // An empty meeting model falls back to the dictation model; missing members are null.
  for (const json::Value& settings : {json::Value{{"asrModel", "dictation-model"}, {"meetingAsrModel", ""}},
                                      json::Value{{"asrModel", "dictation-model"}}}) {
    fs::remove(sandbox.socket_path());
    FakeCliServer server(sandbox.socket_path(), {{"get_state", ok_reply({{"settings", settings}})}});
    ProgramRun run = sandbox.run({"status"});
    EXPECT_EQ(run.exit_status, 0);
    auto printed = json::parse_document(run.standard_output, json::DuplicateKeys::Refuse);
    ASSERT_TRUE(printed);
    EXPECT_EQ(*printed, (json::Value{{"version", nullptr},
                                     {"state", nullptr},
                                     {"meetingRecording", nullptr},
                                     {"activeMeetingId", nullptr},
                                     {"error", nullptr},
                                     {"dictationModel", "dictation-model"},
                                     {"meetingModel", "dictation-model"},
                                     {"meetingSpeakerLabels", nullptr},
                                     {"notesModel", nullptr},
                                     {"cli", tool}}));
  }
}

TEST(CliProgram, SettingsGetPrintsTheRecordOrOneMemberOrNull) {
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(), {{"get_state", state_reply()}});
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      {{"settings"}, json::write_pretty(kSettings).value() + "\n"},
      {{"settings", "get"}, json::write_pretty(kSettings).value() + "\n"},
      {{"settings", "get", "hotkeyMode"}, "\"toggle\"\n"},
      {{"settings", "get", "autoStopSeconds"}, "60\n"},
      {{"settings", "get", "noSuchKey"}, "null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProgramRun run = sandbox.run(c.arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output, c.output);
  }
  for (std::string command : server.commands()) EXPECT_EQ(command, "get_state");
}

TEST(CliProgram, SettingsSetSendsJsonWhereItParsesAndTextOtherwise) {
  struct Case {
    std::string pair;
    std::string key;
    json::Value sent;
  };
  const Case cases[] = {
      {"hotkeyMode=hold", "hotkeyMode", "hold"},
      {"autoStopSeconds=30", "autoStopSeconds", 30},
      {"autoStopSeconds=2.5", "autoStopSeconds", 2.5},
      {"microphone=null", "microphone", nullptr},
      {"microphone=\"USB 2\"", "microphone", "USB 2"},
      {"microphone=USB 2", "microphone", "USB 2"},
      {"theme=", "theme", ""},
      {"theme=a=b", "theme", "a=b"},
      {"theme=[1, {\"b\":true}]", "theme", json::Value::parse(R"([1,{"b":true}])")},
      {"theme={bad", "theme", "{bad"},
  };
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(),
                       {{"get_state", state_reply()}, {"save_settings", ok_reply({{"settings", {{"saved", 1}}}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    std::size_t before = server.requests().size();
    ProgramRun run = sandbox.run({"settings", "set", c.pair});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output, "{\n  \"saved\": 1\n}\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], request_line("get_state", "{}", false));
    json::Value changed = kSettings;
    changed[c.key] = c.sent;
    EXPECT_EQ(requests[before + 1], request_line("save_settings", json::Value{{"settings", changed}}.dump(), false));
  }

  // Several pairs in one save.
  std::size_t before = server.requests().size();
  EXPECT_EQ(sandbox.run({"settings", "set", "theme=dark", "autoStopSeconds=5", "--detach"}).exit_status, 0);
  json::Value changed = kSettings;
  changed["theme"] = "dark";
  changed["autoStopSeconds"] = 5;
  EXPECT_EQ(server.requests().at(before + 1),
            request_line("save_settings", json::Value{{"settings", changed}}.dump(), false));
}

TEST(CliProgram, SettingsSetSavesNothingWhenAPairIsWrong) {
  struct Case {
    std::vector<std::string> pairs;
    int exit_status;
    std::string error;
  };
  const Case cases[] = {
      {{"noSuchKey=1"},
       2,
       "error: Unknown setting `noSuchKey`. Run `murmlet-cli settings get` to list them.\n" + kUsageFooter},
      {{"theme=dark", "b=2"},
       2,
       "error: Unknown setting `b`. Run `murmlet-cli settings get` to list them.\n" + kUsageFooter},
      {{"theme=dark", "hotkeyMode"}, 2, "error: Use key=value, not `hotkeyMode`.\n" + kUsageFooter},
  };
  CliSandbox sandbox;
  {
    FakeCliServer server(sandbox.socket_path(), {{"get_state", state_reply()}, {"save_settings", ok_reply({})}});
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.pairs));
      std::vector<std::string> arguments = {"settings", "set"};
      arguments.insert(arguments.end(), c.pairs.begin(), c.pairs.end());
      ProgramRun run = sandbox.run(arguments);
      EXPECT_EQ(run.exit_status, c.exit_status);
      EXPECT_EQ(run.standard_output, "");
      EXPECT_EQ(run.standard_error, c.error);
    }
    EXPECT_EQ(server.commands(), std::vector<std::string>(std::size(cases), "get_state"));
  }
  // A state without a settings object: nothing more is sent.
  for (const std::string& reply : {ok_reply({{"state", "idle"}}), ok_reply({{"settings", "x"}}), ok_reply(nullptr)}) {
    fs::remove(sandbox.socket_path());
    FakeCliServer server(sandbox.socket_path(), {{"get_state", reply}});
    ProgramRun run = sandbox.run({"settings", "set", "theme=dark"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.standard_error, "error: Murmlet returned no settings.\n");
    EXPECT_EQ(server.commands(), std::vector<std::string>{"get_state"});
  }
}

TEST(CliProgram, ApplicationErrorsAndUnreadableRepliesFailWithoutStartingAnything) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // standard error; only its start when `prefix`
    bool prefix = false;
  };
  const std::string refusal =
      "This Murmlet speaks CLI protocol 2, but the CLI sent 1. Use the murmlet-cli installed with the app.";
  const Case cases[] = {
      {"an error text", error_reply("Finish recording before changing dictation settings."),
       "error: Finish recording before changing dictation settings.\n"},
      {"a protocol refusal", error_reply(refusal), "error: " + refusal + "\n"},
      {"no error text", "{\"ok\":false}\n", "error: Murmlet reported an unknown error.\n"},
      {"a null error text", "{\"ok\":false,\"error\":null}\n", "error: Murmlet reported an unknown error.\n"},
      {"nothing", "", "error: Murmlet closed the connection without replying.\n"},
      {"white space", " \r\n", "error: Murmlet closed the connection without replying.\n"},
      {"bytes that are not UTF-8", "{\"ok\":true,\"result\":\"\xff\"}\n",
       "error: Murmlet closed the connection: stream did not contain valid UTF-8\n"},
      {"not JSON", "{ok}\n", "error: Murmlet sent an unreadable reply: ", true},
      {"no ok", "{\"result\":1}\n", "error: Murmlet sent an unreadable reply: /ok", true},
      {"ok of the wrong type", "{\"ok\":1}\n", "error: Murmlet sent an unreadable reply: /ok", true},
      {"a member twice", "{\"ok\":true,\"ok\":true}\n", "error: Murmlet sent an unreadable reply: ", true},
      {"an error of the wrong type", "{\"ok\":false,\"error\":5}\n", "error: Murmlet sent an unreadable reply: /error",
       true},
      {"an array", "[true]\n", "error: Murmlet sent an unreadable reply: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliSandbox sandbox;
    FakeCliServer server(sandbox.socket_path(), {{"ping", c.reply}});
    ProgramRun run = sandbox.run({"ping"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.standard_output, "");
    if (c.prefix) {
      EXPECT_TRUE(run.standard_error.starts_with(c.error)) << run.standard_error;
      EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1);
    } else {
      EXPECT_EQ(run.standard_error, c.error);
    }
    // An answer that went wrong is final: no launch, no probe, no second request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(CliProgram, ReadsAReplyUpTo32MiB) {
  CliSandbox sandbox;
  // Exactly the limit, newline included, is whole; without its end the reply is cut off there.
  // White space keeps the parse of 32 MiB short.
  std::string head = "{\"ok\":true,\"result\":";
  std::string padding(cli::kMaxReplyBytes - head.size() - 3, ' ');
  FakeCliServer server(sandbox.socket_path(),
                       {{"ping", head + padding + "1}\n"}, {"commands", head + padding + "  1}"}});
  ProgramRun run = sandbox.run({"ping"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, "1\n");
  run = sandbox.run({"commands"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.standard_error.starts_with("error: Murmlet sent an unreadable reply: ")) << run.standard_error;
}

TEST(CliProgram, AcceptsAReplyThatEndsWithTheConnectionInsteadOfANewline) {
  CliSandbox sandbox;
  FakeCliServer server(sandbox.socket_path(), {{"ping", R"( {"ok":true,"result":{"pid":7},"extra":1} )"}});
  ProgramRun run = sandbox.run({"ping"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, "{\n  \"pid\": 7\n}\n");
}

// A socket file with nothing listening on it, as a crashed application leaves it.
void bind_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(CliProgram, ReportsAnApplicationThatIsNotRunning) {
  {
    CliSandbox sandbox;
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"status", "--no-launch"}, {"quit"}}) {
      // quit never starts the application, though one lies beside the tool here.
      ProgramRun run = sandbox.run(arguments);
      EXPECT_EQ(run.exit_status, 3);
      EXPECT_EQ(run.standard_output, "");
      EXPECT_EQ(run.standard_error, kNoSocket);
    }
    bind_stale_socket(sandbox.socket_path());
    ProgramRun run = sandbox.run({"--no-launch", "ping"});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.standard_error, "error: Murmlet is not running (Connection refused).\n");
  }
  {
    // The socket file is never a link: one is not followed to whatever it names.
    CliSandbox sandbox;
    TempDir elsewhere;
    FakeCliServer server(elsewhere / "listener.sock", {{"ping", ok_reply(1)}});
    fs::create_directories(sandbox.socket_path().parent_path());
    fs::create_symlink(elsewhere / "listener.sock", sandbox.socket_path());
    ProgramRun run = sandbox.run({"ping", "--no-launch"});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.standard_error, "error: Murmlet is not running (" + sandbox.socket_path().string() +
                                      " is a symbolic link, not a socket.).\n");
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

TEST(CliProgram, RefusesASocketPathThatDoesNotFitTheAddress) {
  TempDir base;
  fs::path home = base / std::string(120, 'h');
  fs::create_directories(home);
  fs::path socket = home / "Library" / "Application Support" / "Murmlet" / "cli.sock";
  ProgramRun run = testing::run_program(MURMLET_CLI_BINARY, {MURMLET_CLI_BINARY, "ping", "--no-launch"},
                                        {{"HOME", home.string()}, {"MURMLET_DATA_DIR", base.path().string()}});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.standard_error,
            "error: Murmlet is not running (The socket path " + socket.string() + " is longer than 103 bytes.).\n");
}

TEST(CliProgram, FindsTheSocketBelowTheCurrentFolderWithoutHome) {
  TempDir folder;
  TempDir data;
  FakeCliServer server(folder / "Library/Application Support/Murmlet/cli.sock", {{"ping", ok_reply("here")}});
  // env clears HOME and changes folder without a shell.
  ProgramRun run = testing::run_program(
      "/usr/bin/env", {"env", "-u", "HOME", "-C", folder.path().string(), MURMLET_CLI_BINARY, "ping", "--no-launch"},
      {{"MURMLET_DATA_DIR", data.path().string()}});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "\"here\"\n");
}

}  // namespace
}  // namespace murmlet
