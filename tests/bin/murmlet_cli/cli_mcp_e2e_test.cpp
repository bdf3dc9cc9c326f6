// murmlet-cli's MCP pointer server and its guide rows, run as the built program with real pipes
// and files for its standard streams.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/child_process.h"
#include "platform/pipe_io.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

// The guide as an agent must read it, with the tool's path in its place.
std::string expected_guide(std::string_view path_text) {
  // The guide is read from its fixture on each call, so the tests compare against the file and
  // hold no second copy of its text.
  std::string text = testing::read_file(MURMLET_CLI_GUIDE_FIXTURE);
  const std::string placeholder = "@CLI_PATH@";
  // Only the first placeholder is replaced. If the fixture had none, find would return npos and
  // replace would throw std::out_of_range, failing the test instead of comparing an unfilled
  // guide.
  text.replace(text.find(placeholder), placeholder.size(), path_text);
  return text;
}

// The path stands in double quotes inside the command, so a path with spaces stays one shell word.
// The path itself goes in as it is, even when it contains quotes; escaping for JSON happens later,
// in json_string.
std::string expected_pointer(std::string_view path_text) {
  return "Murmlet is controlled through its command-line tool, not MCP. Run `\"" + std::string(path_text) +
         "\" guide` for the full reference; every GUI action is available, for example `meetings list`, "
         "`meetings transcribe <id>` and `invoke <command> <json>`.";
}

// Gives the text with its surrounding quotes and JSON escapes, ready to be joined into an expected
// reply line.
std::string json_string(const std::string& text) { return json::Value(text).dump(); }

// A run of the tool with no application, no HOME of the user and `input` as its standard input.
struct McpSandbox {
  // Input files and copies of the tool go into `files`, apart from the other two folders, so that
  // a test can demand that HOME and the data folder are still empty after a run.
  TempDir home;
  TempDir data;
  TempDir files;

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path().string()},
            {"MURMLET_DATA_DIR", data.path().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  ProgramRun run(const fs::path& tool, std::vector<std::string> arguments, const fs::path& input) const {
    // The program's own path becomes argument zero, so callers pass only what follows it. The
    // vector is taken by value and can be changed here.
    arguments.insert(arguments.begin(), tool.string());
    testing::RunningProgram program = testing::start_program(tool, arguments, environment(), input);
    // The wait is bounded because a server that missed the end of its input would otherwise hang
    // the whole test binary. On a timeout the failure is recorded here and the caller goes on with
    // an empty run.
    auto ended = program.wait_for_exit(testing::kProcessWaitBound);
    if (!ended) {
      ADD_FAILURE() << "murmlet-cli did not end within the bound";
      return {};
    }
    return *ended;
  }

  ProgramRun serve(const fs::path& tool, std::string_view input) const {
    // Each call overwrites the same file, which is fine because run waits for the program before
    // it returns. A regular file also gives the server a definite end of input after the last
    // byte.
    const fs::path path = files / "input";
    testing::write_file(path, input);
    return run(tool, {"mcp"}, path);
  }
};

// The reply lines, byte for byte, with the pointer text P and the guide G of the built tool.
struct Replies {
  // Both texts are already quoted and escaped, so the functions below join them in without adding
  // quotes.
  std::string pointer;  // as a JSON string
  std::string guide;    // as a JSON string

  explicit Replies(std::string_view path_text)
      : pointer(json_string(expected_pointer(path_text))), guide(json_string(expected_guide(path_text))) {}

  static std::string result(std::string_view id, std::string_view result) {
    // The keys are in alphabetical order, and the comparison is by bytes, so the order matters.
    // The id is raw JSON: a number is passed as `1`, but a text id must bring its own quotes, as
    // in `"a"`.
    return "{\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}\n";
  }
  std::string initialize(std::string_view id, std::string_view version) const {
    // The version is placed between quotes without escaping, so a caller passes it in its escaped
    // form: a version ending in a carriage return is given as `v\\r` in C++ and appears as `v\r`
    // in the reply.
    return result(id, "{\"capabilities\":{\"tools\":{}},\"instructions\":" + pointer + ",\"protocolVersion\":\"" +
                          std::string(version) +
                          "\",\"serverInfo\":{\"name\":\"murmlet\",\"version\":\"" MURMLET_VERSION "\"}}");
  }
  std::string tools_list(std::string_view id) const {
    return result(id, "{\"tools\":[{\"description\":" + pointer +
                          ",\"inputSchema\":{\"properties\":{},\"type\":\"object\"},\"name\":\"murmlet_use_cli\"}]}");
  }
  std::string tools_call(std::string_view id) const {
    return result(id, "{\"content\":[{\"text\":" + guide + ",\"type\":\"text\"}],\"isError\":false}");
  }
  static std::string ping(std::string_view id) { return result(id, "{}"); }
  std::string unknown(std::string_view id) const {
    // -32601 is JSON-RPC's code for a method not found. The message is the same pointer text, so a
    // client that guesses at a method still learns where to go.
    return "{\"error\":{\"code\":-32601,\"message\":" + pointer + "},\"id\":" + std::string(id) +
           ",\"jsonrpc\":\"2.0\"}\n";
  }
};

// The replies name the tool by its path, so the expected text starts from the resolved one,
// without links or relative parts. This runs before any test, and canonical throws if the program
// does not exist.
const fs::path kTool = fs::canonical(MURMLET_CLI_BINARY);

// A request after the case's own lines shows that the server still reads after a line it left
// unanswered.
const std::string kLaterPing = R"({"jsonrpc":"2.0","id":"later","method":"ping"})"
                               "\n";

TEST(CliMcpServer, AnswersEachLineByTheTableByteForByte) {
  // The table relies on a few rules. A protocolVersion that is text is echoed, whatever it says; a
  // missing one or one of another type gives 2025-06-18. An id is returned as it came, even null,
  // an object or 18446744073709551615, which a double could not hold exactly. A line without an id
  // gets no reply, whereas an id without a method gets the unknown-method error.
  const Replies r(kTool.string());
  const std::string later = Replies::ping(R"("later")");
  struct Case {
    std::string what;
    std::string input;
    std::string replies;
  };
  // The NUL case gives its length, 27, because a string built from a plain literal would stop at
  // the NUL: 9 bytes before it, the NUL, then 17 up to and including the newline. In the CRLF case
  // the carriage return that ends the line is ignored, while the escaped one inside the version
  // text is kept.
  const Case cases[] = {
      {"initialize names its protocol version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"
       "\n",
       r.initialize("1", "2024-11-05")},
      {"initialize without params",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"
       "\n",
       r.initialize("2", "2025-06-18")},
      {"initialize with a version that is no text",
       R"({"id":3,"method":"initialize","params":{"protocolVersion":5}})"
       "\n",
       r.initialize("3", "2025-06-18")},
      {"tools/list",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{}})"
       "\n",
       r.tools_list("4")},
      {"tools/call, whatever it calls",
       R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"record_meeting","arguments":{"x":1}}})"
       "\n",
       r.tools_call(R"("a")")},
      {"resources/list",
       R"({"id":5,"method":"resources/list"})"
       "\n",
       Replies::result("5", R"({"resources":[]})")},
      {"prompts/list",
       R"({"id":6,"method":"prompts/list"})"
       "\n",
       Replies::result("6", R"({"prompts":[]})")},
      {"ping",
       R"({"id":60,"method":"ping"})"
       "\n",
       Replies::ping("60")},
      {"an unknown method",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/unknown"})"
       "\n",
       r.unknown("7")},
      {"a method differing in case",
       R"({"id":71,"method":"Ping"})"
       "\n",
       r.unknown("71")},
      {"a method that is no text",
       R"({"id":72,"method":5})"
       "\n",
       r.unknown("72")},
      {"an id without a method",
       R"({"jsonrpc":"2.0","id":8})"
       "\n",
       r.unknown("8")},
      {"id null",
       R"({"id":null,"method":"ping"})"
       "\n",
       Replies::ping("null")},
      {"id an object",
       R"({"id":{"x":1},"method":"ping"})"
       "\n",
       Replies::ping(R"({"x":1})")},
      {"id an array",
       R"({"id":[1,2],"method":"ping"})"
       "\n",
       Replies::ping("[1,2]")},
      {"id a fraction",
       R"({"id":1.5,"method":"ping"})"
       "\n",
       Replies::ping("1.5")},
      {"id the largest unsigned",
       R"({"id":18446744073709551615,"method":"ping"})"
       "\n",
       Replies::ping("18446744073709551615")},
      {"id the smallest signed",
       R"({"id":-9223372036854775808,"method":"ping"})"
       "\n",
       Replies::ping("-9223372036854775808")},
      {"id negative",
       R"({"id":-3,"method":"ping"})"
       "\n",
       Replies::ping("-3")},
      {"a notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           kLaterPing,
       later},
      {"a value that is no object", "[1,2]\n" + kLaterPing, later},
      {"a line that is not JSON", "not json\n" + kLaterPing, later},
      {"a request cut short",
       R"({"id":9,"method":"ping")"
       "\n" +
           kLaterPing,
       later},
      {"an empty line", "\n" + kLaterPing, later},
      {"a line with a NUL byte", std::string("{\"id\":10,\0\"method\":\"ping\"}\n", 27) + kLaterPing, later},
      {"CRLF line ends",
       "{\"id\":11,\"method\":\"ping\"}\r\n"
       "{\"id\":12,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"v\\r\"}}\r\n",
       Replies::ping("11") + r.initialize("12", "v\\r")},
      {"a last line without a newline", kLaterPing + R"({"id":13,"method":"ping"})", later + Replies::ping("13")},
      {"every method again, in any order",
       R"({"id":14,"method":"ping"})"
       "\n"
       R"({"id":15,"method":"tools/call"})"
       "\n"
       R"({"id":16,"method":"initialize"})"
       "\n"
       R"({"id":17,"method":"tools/call"})"
       "\n",
       Replies::ping("14") + r.tools_call("15") + r.initialize("16", "2025-06-18") + r.tools_call("17")},
  };
  McpSandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh server process, so no case depends on what an earlier one sent.
    ProgramRun run = sandbox.serve(kTool, c.input);
    EXPECT_EQ(run.exit_status, 0);
    // The whole output is compared, so an extra reply to a notification or a broken line fails the
    // case just as a missing one does.
    EXPECT_EQ(run.standard_output, c.replies);
    EXPECT_EQ(run.standard_error, "");
  }
}

TEST(CliMcpServer, EndsWithExitZeroAtTheEndOfInputAReadErrorOrALineThatIsNotUtf8) {
  McpSandbox sandbox;
  struct Case {
    std::string what;
    std::string input;
    std::string replies;
  };
  // In the second case the byte 0xff sits inside an otherwise valid request. The reply to id 1 has
  // to be out already, and neither id 2 nor id 3 gets one. In the third, 0xc3 opens a two-byte
  // sequence that the newline cannot complete, so even the later ping stays unanswered.
  const Case cases[] = {
      {"no input at all", "", ""},
      // The lines after the broken one go unanswered: the server has ended, not skipped it.
      {"a line that is not UTF-8",
       R"({"id":1,"method":"ping"})"
       "\n{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}\n"
       R"({"id":3,"method":"ping"})"
       "\n",
       Replies::ping("1")},
      {"a bare byte that is not UTF-8", "\xc3\n" + kLaterPing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = sandbox.serve(kTool, c.input);
    EXPECT_EQ(run.exit_status, 0);
    // Checked apart from the exit status, to tell a server that ended by itself from one killed by
    // a signal.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.standard_output, c.replies);
    EXPECT_EQ(run.standard_error, "");
  }

  // A folder opens for reading but every read of it fails.
  ProgramRun unreadable = sandbox.run(kTool, {"mcp"}, sandbox.files.path());
  // On Linux, reading a folder gives EISDIR. The server treats that like the end of the input:
  // status 0 and no reply.
  EXPECT_EQ(unreadable.exit_status, 0);
  EXPECT_EQ(unreadable.standard_output, "");
}

// Reads from the child's non-blocking standard output until a whole line is in.
std::optional<std::string> read_reply_line(const platform::UniqueFd& output) {
  std::string line;
  // The deadline covers the whole line, not each read, so output that trickles in without a
  // newline cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + testing::kProcessWaitBound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{.fd = output.fd, .events = POLLIN, .revents = 0};
    // Each poll waits at most a second, so the deadline is looked at again even when nothing
    // arrives. After a timeout or an interrupted poll the read below finds no data, returns -1
    // without blocking, and the loop goes round again.
    if (::poll(&entry, 1, 1000) < 0 && errno != EINTR) return std::nullopt;
    char buffer[4096];
    ssize_t got = ::read(output.fd, buffer, sizeof buffer);
    // Zero means that the child closed its output. A partial line is dropped, since the caller
    // needs a whole reply.
    if (got == 0) return std::nullopt;
    if (got > 0) line.append(buffer, static_cast<std::size_t>(got));
    // Testing only the last byte is enough while one request is outstanding: nothing can follow
    // the newline of its reply. A reply longer than the buffer is gathered over several reads.
    if (!line.empty() && line.back() == '\n') return line;
  }
  return std::nullopt;
}

TEST(CliMcpServer, AReaderThatClosesAfterOneReplyEndsTheServerQuietly) {
  McpSandbox sandbox;
  // Both streams are pipes held by the test, so it can close the output while the input stays
  // open. A run fed from a file would end at the end of its input and prove nothing about the
  // failed write.
  platform::ChildLaunch spec{
      .program = kTool.string(),
      .arguments = {"mcp"},
      .standard_output = platform::ChildStream::Pipe,
      .extra_environment = {{"HOME", sandbox.home.path().string()}, {"MURMLET_DATA_DIR", sandbox.data.path().string()}},
      .standard_input = platform::ChildInput::Pipe};
  auto child = platform::spawn_child(spec);
  ASSERT_TRUE(child) << platform::error_text(child.error());

  const std::string call = R"({"id":1,"method":"tools/call"})"
                           "\n";
  ASSERT_TRUE(platform::write_all_to_pipe(child->standard_input, call));
  // The first reply is read in full before the pipe is closed. This shows that the server was up
  // and answering, so its later end comes from the lost reader and not from a failed start.
  auto first = read_reply_line(child->standard_output);
  ASSERT_TRUE(first) << "the first reply never came";
  EXPECT_EQ(*first, Replies(kTool.string()).tools_call("1"));

  // The reader goes; the next reply cannot be delivered. Standard input stays open, so only the
  // failed write can end the server.
  child->standard_output = platform::UniqueFd();
  // This write still succeeds, as the server is reading its input. It is the server's own reply
  // that then meets a pipe without a reader.
  ASSERT_TRUE(platform::write_all_to_pipe(child->standard_input, call));
  std::optional<platform::ChildExit> ended;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto polled = platform::poll_child(*child);
        // Two layers are checked: the poll itself may fail, and a poll that works holds no exit
        // while the child is still running. The exit is stored because the values are needed after
        // the wait.
        if (polled && *polled) ended = *polled;
        return ended.has_value();
      },
      testing::kProcessWaitBound))
      << "the server kept running after its reader had gone";
  ASSERT_TRUE(ended);
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process and
  // would show here as a signal. Zero means that the server got the write error instead and
  // returned normally.
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->exit_code, 0);
}

TEST(CliGuide, GuideAgentsAndHelpAgentsPrintTheGuideAndChangeNothing) {
  McpSandbox sandbox;
  // The last row puts an option before and another after the command word, so neither may alter
  // what `agents` alone prints.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"guide"}, {"agents"}, {"help", "agents"}, {"--no-launch", "agents", "--detach"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProgramRun run = sandbox.run(kTool, arguments, "/dev/null");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.standard_output, expected_guide(kTool.string()));
    EXPECT_EQ(run.standard_error, "");
  }
  // `agents` alone runs no agent pass: nothing was written under HOME or the data folder.
  EXPECT_EQ(testing::names_in(sandbox.home.path()), std::vector<std::string>{});
  // Checked once after all four runs, which share the sandbox, so a file left by any of them would
  // be found.
  EXPECT_EQ(testing::names_in(sandbox.data.path()), std::vector<std::string>{});

  struct Refused {
    std::vector<std::string> arguments;
    std::string message;
  };
  // A surplus word makes the whole command unknown instead of being ignored. For `mcp x` this also
  // means that no server starts: the status is 2 and standard output stays empty.
  for (const Refused& c :
       {Refused{{"guide", "x"}, "Unknown command: guide x"}, Refused{{"mcp", "x"}, "Unknown command: mcp x"},
        Refused{{"help", "agents", "x"}, "Unknown command: help agents x"}}) {
    SCOPED_TRACE(c.message);
    ProgramRun run = sandbox.run(kTool, c.arguments, "/dev/null");
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "error: " + c.message + "\nRun `murmlet-cli help` for usage.\n");
  }
}

TEST(CliGuide, APathWithQuotesBackslashesOrBytesThatAreNotUtf8StillGivesValidReplies) {
  struct Case {
    std::string folder;
    std::string path_text_folder;  // as the replies must name it
  };
  // Quotes and backslashes must survive JSON escaping unchanged. In the second folder 0xe9 is
  // followed by a space, so it is not valid UTF-8, and JSON text cannot carry it. The replies show
  // U+FFFD in its place, which is the bytes ef bf bd.
  const Case cases[] = {
      {"say \"hi\" \\ there", "say \"hi\" \\ there"},
      {"caf\xe9 bin", "caf\xef\xbf\xbd bin"},
  };
  McpSandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_text_folder);
    // The tool names itself by its own path, so it has to be run from a copy inside the odd
    // folder. The folders differ per case, which matters because copy_file fails if the target
    // exists.
    const fs::path copy = sandbox.files / c.folder / "murmlet-cli";
    fs::create_directories(copy.parent_path());
    fs::copy_file(kTool, copy);
    // Built from the expected spelling and not from `copy`, whose raw bytes the replies cannot
    // contain.
    const std::string path_text = (sandbox.files.path() / c.path_text_folder / "murmlet-cli").string();

    // One request for each kind of reply that carries the path: the instructions, the tool's
    // description, the guide and the error message.
    ProgramRun served = sandbox.serve(copy, R"({"id":1,"method":"initialize"})"
                                            "\n"
                                            R"({"id":2,"method":"tools/list"})"
                                            "\n"
                                            R"({"id":3,"method":"tools/call"})"
                                            "\n"
                                            R"({"id":4,"method":"nothing"})"
                                            "\n");
    EXPECT_EQ(served.exit_status, 0);
    std::vector<json::Value> replies;
    std::string_view rest = served.standard_output;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      // The assertion also protects the loop: npos + 1 wraps to 0, so remove_prefix would remove
      // nothing and the loop would never end.
      ASSERT_NE(end, std::string_view::npos) << "a reply without its newline";
      // Parsing each line by itself shows that it is one complete JSON document. Duplicate keys
      // are refused, so a key written twice cannot hide behind the one that is kept.
      auto reply = json::parse_document(rest.substr(0, end), json::DuplicateKeys::Refuse);
      ASSERT_TRUE(reply) << reply.error().reason << " in " << rest.substr(0, end);
      replies.push_back(std::move(*reply));
      rest.remove_prefix(end + 1);
    }
    // Needed before the indexing below. The replies are expected in the order of the requests.
    ASSERT_EQ(replies.size(), 4u);
    const std::string pointer = expected_pointer(path_text);
    // These comparisons use the decoded text, so a wrongly escaped quote or backslash shows as a
    // different path.
    EXPECT_EQ(replies[0]["result"]["instructions"], pointer);
    EXPECT_EQ(replies[1]["result"]["tools"][0]["description"], pointer);
    EXPECT_EQ(replies[2]["result"]["content"][0]["text"], expected_guide(path_text));
    EXPECT_EQ(replies[3]["error"]["message"], pointer);

    ProgramRun guide = sandbox.run(copy, {"guide"}, "/dev/null");
    EXPECT_EQ(guide.exit_status, 0);
    // The plain guide follows the same spelling as the JSON replies: the byte that is not UTF-8 is
    // replaced here as well, although no JSON is involved.
    EXPECT_EQ(guide.standard_output, expected_guide(path_text));
  }
}

}  // namespace
}  // namespace murmlet
