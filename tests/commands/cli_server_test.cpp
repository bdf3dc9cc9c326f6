/*
 * Tests the control socket's server from the client's side, by connecting, sending raw bytes and
 * reading until the connection ends. The fixture swaps the app's commands for a small fake
 * dispatcher, so the replies show the server's own work: reading a line, checking it, limiting
 * size, time and connections, and framing the answer. A test calls start, talks through ask or a
 * raw connection, and TearDown stops whatever server is still held. Later tests cover load, the
 * release of a stopped server, and which user may call.
 */
#include "commands/cli_server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/task_threads.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"
#include "support/unix_client.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::exchange_raw;
using testing::TempDir;

// The server's hooks point back into this fixture, at the pool, the mutex and the detached list.
// That is why TearDown stops the server before these members go, and why server is declared last,
// so that it is released first.
struct CliServerFixture : ::testing::Test {
  TempDir temp;
  // The fixture only names this path. The protocol test starts the server without creating the run
  // folder, while the permission test creates it beforehand.
  fs::path socket_path = temp / "run" / "cli.sock";
  testing::TaskThreads pool;
  std::mutex mutex;
  std::vector<std::string> detached;
  std::shared_ptr<CliServer> server;

  // Builds a fresh set on each call, so a test can change its copy, as the one that adds
  // on_stopped does.
  CliServerHooks hooks() {
    CliServerHooks hooks;
    // The command name picks the kind of outcome: an error, ready-made text, text that could not
    // be written, or a late answer. Any other name is echoed with its arguments, and slow joins
    // that path after its pause.
    hooks.handlers.dispatch = [](const std::string& command, const json::Value& args) -> Result<CliResult> {
      if (command == "fail") return fail("The command failed.");
      if (command == "written") return WrittenResult{R"({"a":[1,"\u00e9"],"b":null})"};
      if (command == "unwritable") return WrittenResult{std::nullopt};
      if (command == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return json::Value{{"echo", command}, {"args", args}};
    };
    // Consulted for detached requests. Names outside this list, such as x or late, are still
    // echoed when sent the ordinary way.
    hooks.handlers.is_allowed = [](std::string_view command) { return command == "ping" || command == "slow"; };
    hooks.handlers.start_detached = [this](std::string command, json::Value) -> Result<void> {
      // This may run on one of the server's threads while the test reads the list, so both sides
      // take the mutex.
      std::scoped_lock hold(mutex);
      detached.push_back(command);
      return ok();
    };
    // Commands run on the pool, so the 300 ms pause of slow does not hold up the thread that hands
    // them over.
    hooks.run_blocking = [this](std::move_only_function<void()> task) { pool.run(std::move(task)); };
    return hooks;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with server
  // still empty.
  void start(CliServerLimits limits = {}) {
    auto started = start_cli_server(socket_path, hooks(), limits);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server = *started;
  }

  void TearDown() override {
    // The pointer is empty when the start failed or the test already stopped and released its
    // server.
    if (server) stop_cli_server(*server);
  }

  // Closing the writing side marks the end of the request, so one sent without a newline is still
  // complete.
  std::string ask(std::string_view request, bool close_write = true) {
    return exchange_raw(socket_path, request, close_write).reply;
  }
};

// A depth of 3 gives [[[]]].
std::string nested_args(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(CliServerFixture, AnswersEachRequestLineByTheProtocolRules) {
  start();
  // Stops in the middle of the message on purpose: the parser's reason differs from case to case,
  // and one full reason is checked after the loop.
  const std::string invalid = R"({"ok":false,"error":"The request is not valid JSON: )";
  struct Case {
    std::string name, request, reply_prefix;
  };
  // A request may be an object or an array of version, command and args in that order. The version
  // is judged first: the request with version 2 also names an unknown detached command, yet only
  // the version is reported. 4294967296 is one more than 32 unsigned bits can hold. For nesting,
  // the request object itself counts as one level, so 127 arrays make the permitted 128 and one
  // more is refused.
  const std::vector<Case> cases = {
      {"good", "{\"version\":1,\"command\":\"ping\"}\n",
       R"({"ok":true,"result":{"args":null,"echo":"ping"}})"
       "\n"},
      {"array form", "[1,\"ping\",{\"z\":1,\"a\":2}]\n",
       R"({"ok":true,"result":{"args":{"a":2,"z":1},"echo":"ping"}})"
       "\n"},
      {"extra keys, no newline", R"({"version":1,"command":"x","extra":[1]})",
       R"({"ok":true,"result":{"args":null,"echo":"x"}})"},
      {"command error", "{\"version\":1,\"command\":\"fail\"}\n",
       R"({"ok":false,"error":"The command failed."})"
       "\n"},
      {"written result", "{\"version\":1,\"command\":\"written\"}\n",
       R"({"ok":true,"result":{"a":[1,"\u00e9"],"b":null}})"
       "\n"},
      {"result that cannot be written", "{\"version\":1,\"command\":\"unwritable\"}\n",
       R"({"ok":false,"error":"Cannot encode the reply."})"
       "\n"},
      {"bad version", "{\"version\":2,\"command\":\"nope\",\"detach\":true}\n",
       R"({"ok":false,"error":"This Murmlet speaks CLI protocol 1, but the CLI sent 2. Use the murmlet-cli installed with the app."})"
       "\n"},
      {"version as text", "{\"version\":\"1\",\"command\":\"ping\"}\n", invalid},
      {"negative version", "{\"version\":-1,\"command\":\"ping\"}\n", invalid},
      {"version too large", "{\"version\":4294967296,\"command\":\"ping\"}\n", invalid},
      {"missing command", "{\"version\":1}\n", invalid},
      {"duplicate key", "{\"version\":1,\"command\":\"a\",\"command\":\"b\"}\n", invalid},
      {"trailing text", "{\"version\":1,\"command\":\"a\"} x\n", invalid},
      {"empty line", "\n", invalid},
      {"nothing sent", "", invalid},
      {"not UTF-8", "{\"version\":1,\"command\":\"\xFF\"}\n",
       R"({"ok":false,"error":"Cannot read the request: stream did not contain valid UTF-8"})"
       "\n"},
      {"nesting 128", "{\"version\":1,\"command\":\"a\",\"args\":" + nested_args(127) + "}\n", R"({"ok":true,)"},
      {"nesting 129", "{\"version\":1,\"command\":\"a\",\"args\":" + nested_args(128) + "}\n", invalid},
      {"unknown detached", "{\"version\":1,\"command\":\"Ping\",\"detach\":true}\n",
       R"({"ok":false,"error":"Unknown command `Ping`. Run `murmlet-cli commands` for the list."})"
       "\n"},
      {"detached", "{\"version\":1,\"command\":\"slow\",\"detach\":true}\n",
       R"({"ok":true,"result":{"started":true}})"
       "\n"},
      {"only the first line counts", "{\"version\":1,\"command\":\"a\"}\n{\"version\":2}\n",
       R"({"ok":true,"result":{"args":null,"echo":"a"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Each case has a connection of its own, so a refused request cannot affect the one after it.
    std::string reply = ask(c.request);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << c.name << ": " << reply;
    // Refusals end with a newline as well, so a client can read one line whatever the outcome.
    EXPECT_TRUE(reply.ends_with("\n")) << c.name;
  }
  EXPECT_EQ(
      ask("{\"version\":1}\n"),
      R"({"ok":false,"error":"The request is not valid JSON: /command: required member is missing at line 1 column 1"})"
      "\n");
  std::scoped_lock hold(mutex);
  // Of the three cases that ask for detach, the one with the wrong version and the one named Ping
  // must not have been started.
  EXPECT_EQ(detached, std::vector<std::string>{"slow"});
}

TEST_F(CliServerFixture, ReadsAtMostEightMebibytes) {
  start();
  const std::string head = "{\"version\":1,\"command\":\"big\",\"args\":\"";
  const std::string tail = "\"}\n";
  // The filler makes up what head and tail leave of the cap. The tail is three bytes: a quote, a
  // closing brace and the newline.
  std::string exact = head + std::string(kCliRequestCapBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kCliRequestCapBytes);
  EXPECT_TRUE(ask(exact).starts_with(R"({"ok":true,"result":{"args":"aaa)"));

  // One byte over the cap: only the newline falls off, and the rest is a whole request.
  std::string newline_over = head + std::string(kCliRequestCapBytes - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_TRUE(ask(newline_over).starts_with(R"({"ok":true,)"));

  // A longer request is cut inside its text and cannot parse.
  std::string over = head + std::string(kCliRequestCapBytes - head.size() - tail.size() + 3, 'a') + tail;
  std::string reply = ask(over);
  // Only the start of the reply is printed, because an unexpected echo would be megabytes long.
  EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"The request is not valid JSON: )")) << reply.substr(0, 200);
}

TEST_F(CliServerFixture, SocketIsPrivateAndAStaleOneIsReplaced) {
  fs::create_directories(socket_path.parent_path());
  start();
  struct stat info {};
  // lstat looks at the entry itself and does not follow a link, so a link to some other socket
  // would not pass.
  ASSERT_EQ(lstat(socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Read and write for the owner and nothing for anyone else; the mask strips the file type bits
  // from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The socket left behind by a server that is gone is replaced by the next one.
  stop_cli_server(*server);
  server.reset();
  start();
  EXPECT_TRUE(ask("{\"version\":1,\"command\":\"ping\"}\n").starts_with(R"({"ok":true)"));
}

TEST_F(CliServerFixture, LeavesAnythingButASocketAloneAndFails) {
  // An ordinary file sits where the socket belongs. The server may replace a stale socket but not
  // this, and the contents are read back at the end to prove it.
  testing::write_file(socket_path, "not a socket");
  auto started = start_cli_server(socket_path, hooks());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message.starts_with("Cannot listen on the control socket: ")) << started.error().message;
  EXPECT_EQ(testing::read_file(socket_path), "not a socket");
}

TEST_F(CliServerFixture, APathTooLongForASocketAddressStopsTheListenerWithItsReason) {
  std::vector<std::string> stopped;
  CliServerHooks recording = hooks();
  // Collects each reason, so the comparison below checks both that the hook was called exactly
  // once and that it got the same text as the caller.
  recording.on_stopped = [&](std::string_view reason) { stopped.emplace_back(reason); };
  // A socket address holds only about a hundred bytes of path. One folder name of 120 characters
  // exceeds that, yet is still a valid file name, so it is the address that fails.
  const fs::path deep = temp / std::string(120, 'd') / "cli.sock";
  auto started = start_cli_server(deep, std::move(recording));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Cannot listen on the control socket: File name too long");
  EXPECT_EQ(stopped, std::vector<std::string>{started.error().message});
  EXPECT_FALSE(fs::exists(deep));
}

TEST_F(CliServerFixture, SilentClientsTimeOut) {
  // Short enough to keep the test quick; the connections below send nothing and run into it.
  start(CliServerLimits{.request_timeout_ms = 400});
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(testing::open_silent_connection(socket_path));
  for (int fd : silent) {
    // Reading to the end returns only once the server has closed its side, so this also shows that
    // a timed-out connection is not kept open.
    EXPECT_EQ(testing::read_to_end_and_close(fd), R"({"ok":false,"error":"The request did not arrive in time."})"
                                                  "\n");
  }
  // The ping itself has 400 ms from its connection to its last byte: a test thread held up that
  // long is rightly timed out too, so only another answer than the time-out's counts against the
  // server.
  const std::string timed_out = R"({"ok":false,"error":"The request did not arrive in time."})"
                                "\n";
  std::string reply;
  // Any reply other than the time-out ends the loop, including a wrong one, which the check below
  // then reports.
  for (int attempt = 0; attempt < 20; ++attempt) {
    reply = ask("{\"version\":1,\"command\":\"ping\"}\n");
    if (reply != timed_out) break;
  }
  EXPECT_TRUE(reply.starts_with(R"({"ok":true)")) << reply;
}

TEST_F(CliServerFixture, SilentClientsGiveWayToNewOnes) {
  // The deadline is far away: a client that had to wait for a silent one to time out would wait
  // a minute.
  start(CliServerLimits{.request_timeout_ms = 60'000, .max_connections = 4, .max_reading_connections = 4});
  std::vector<int> silent;
  // Opened one after another, so a lower index means a longer wait; the checks below rely on that
  // order.
  for (int i = 0; i < 6; ++i) silent.push_back(testing::open_silent_connection(socket_path));

  auto begin = std::chrono::steady_clock::now();
  std::string reply = ask("{\"version\":1,\"command\":\"ping\"}\n");
  EXPECT_TRUE(reply.starts_with(R"({"ok":true)")) << reply;
  // Half the one-minute deadline: slow machines have room, but a ping that had to wait for a
  // time-out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));

  // The three that waited longest made room for the last two silent ones and for the ping.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::read_to_end_and_close(silent[i]), R"({"ok":false,"error":"The request did not arrive in time."})"
                                                         "\n");
  }
  // The others are still being read: a request sent now is answered.
  for (std::size_t i = 3; i < silent.size(); ++i) {
    const std::string request = "{\"version\":1,\"command\":\"late\"}\n";
    // The request is a few dozen bytes, so a single write is expected to take it whole.
    ASSERT_EQ(::write(silent[i], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(testing::read_to_end_and_close(silent[i]), R"({"ok":true,"result":{"args":null,"echo":"late"}})"
                                                         "\n");
  }
}

// Unlike a silent client, a command already running is not dropped to make room: all three callers
// must get their full answer.
TEST_F(CliServerFixture, CommandsBeyondTheCapWaitForAFreeSlot) {
  // Two slow commands hold both slots; the third is served once one of them is done.
  start(CliServerLimits{.max_connections = 2});
  std::vector<std::thread> clients;
  // Sized before the threads start, since each writes to its own element and the vector must not
  // grow under them.
  std::vector<std::string> replies(3);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = ask("{\"version\":1,\"command\":\"slow\"}\n"); });
  }
  for (auto& client : clients) client.join();
  for (const std::string& reply : replies)
    EXPECT_EQ(reply, R"({"ok":true,"result":{"args":null,"echo":"slow"}})"
                     "\n");
}

// Sixteen clients send fifty requests each, with a new connection for each one, 800 in all.
TEST_F(CliServerFixture, ManyParallelClientsAreAllServed) {
  start();
  constexpr int kClients = 16, kRequestsEach = 50;
  std::mutex times_mutex;
  std::vector<double> times_ms;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequestsEach; ++r) {
        auto begin = std::chrono::steady_clock::now();
        std::string reply = exchange_raw(socket_path, "{\"version\":1,\"command\":\"ping\"}\n").reply;
        // Measured before the lock is taken, so waiting for the other threads does not count as
        // server time.
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (reply.starts_with(R"({"ok":true)")) ++good;
        std::scoped_lock hold(times_mutex);
        times_ms.push_back(ms);
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  std::sort(times_ms.begin(), times_ms.end());
  // The times are printed and not judged, so a slow machine cannot fail the test. With 800 sorted
  // values the entries shown are those at index 400 and 792.
  std::printf("ping round trip over %zu requests: p50 %.2f ms, p99 %.2f ms\n", times_ms.size(),
              times_ms[times_ms.size() / 2], times_ms[times_ms.size() * 99 / 100]);
}

// The accept loop and the connections still waiting when the listener stops must not keep the
// server alive: once stopped and let go of, it is gone, with whatever it still held.
TEST_F(CliServerFixture, AStoppedServerIsFreedWhateverItWasWaitingFor) {
  struct Case {
    std::string name;
    CliServerLimits limits;
    int silent_connections = 0;
    bool served_one = false;
  };
  // Each case leaves the server in another state when it is stopped: never used, done with a
  // reply, in the middle of reading, or with more clients than its single slot.
  const std::vector<Case> cases = {
      {"idle", {}, 0, false},
      {"after a reply", {}, 0, true},
      {"reading from a silent client", {}, 1, false},
      {"waiting for a free slot", CliServerLimits{.max_connections = 1}, 2, false},
  };
  for (const Case& c : cases) {
    start(c.limits);
    if (c.served_one) {
      EXPECT_TRUE(ask("{\"version\":1,\"command\":\"ping\"}\n").starts_with(R"({"ok":true)")) << c.name;
    }
    std::vector<int> silent;
    // Client and server live in this process, so each accepted connection adds two open sockets.
    // Two silent clients must therefore raise the count by four.
    const int sockets_before = testing::open_sockets();
    for (int i = 0; i < c.silent_connections; ++i) silent.push_back(testing::open_silent_connection(socket_path));
    // The server has taken up the connections once it holds its end of each.
    EXPECT_TRUE(testing::eventually([&] {
      return testing::open_sockets() >= sockets_before + 2 * c.silent_connections;
    })) << c.name
        << ": the server accepting the silent connections";
    // A weak pointer does not keep the server alive, so once the fixture lets go it expires only
    // if no thread, task or callback still holds a share.
    std::weak_ptr<CliServer> watch = server;
    stop_cli_server(*server);
    server.reset();
    // The blocking pool lets go of the task that answered a moment after the reply went out.
    EXPECT_TRUE(testing::eventually([&] { return watch.expired(); })) << c.name;
    // Closed only after the check, so that a client hanging up cannot be what set the server free.
    for (int fd : silent) ::close(fd);
  }
}

// Sends one ping as whoever runs this child and prints the reply, or "connect errno N".
MURMLET_CHILD_ROUTINE(cli_ping_client) {
  // argv[0] is the socket path the parent passes. The child exits with 0 even when it cannot
  // connect, because the parent judges the printed text alone.
  auto exchange = exchange_raw(argv[0], "{\"version\":1,\"command\":\"ping\"}\n");
  if (exchange.connect_errno != 0) {
    std::printf("connect errno %d", exchange.connect_errno);
  } else {
    std::fputs(exchange.reply.c_str(), stdout);
  }
  return 0;
}

TEST_F(CliServerFixture, RefusesClientsOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "Running a client as another user needs root.";
  start();
  // A copy of this binary that the other user may run.
  TempDir shared;
  // Others may pass through the folder without listing it, which is enough to run a file whose
  // path is known.
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path binary = shared / "client";
  fs::copy_file(testing::test_binary_path(), binary);
  fs::permissions(binary, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto run_as_nobody = [&] {
    // Clearing the supplementary groups matters: otherwise the child would keep root's groups and
    // might get in through one of them.
    return testing::run_program("/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                     binary.string(), "--child=cli_ping_client", socket_path.string()})
        .standard_output;
  };

  // The private folder and socket keep the other user out entirely.
  EXPECT_EQ(run_as_nobody(), "connect errno 13");

  // Even with both opened up, the server checks who is calling.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket_path.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket_path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write);
  EXPECT_EQ(run_as_nobody(), R"({"ok":false,"error":"Murmlet accepts requests only from the user who runs it."})"
                             "\n");
}

TEST(CliSocketPath, FollowsHomeAndIgnoresTheDataFolderSetting) {
  // Both variables are set, so the result shows which one counts: the path follows HOME and takes
  // nothing from the data folder.
  setenv("HOME", "/home/u", 1);
  setenv("MURMLET_DATA_DIR", "/elsewhere", 1);
  EXPECT_EQ(cli_socket_path(), fs::path("/home/u/Library/Application Support/Murmlet/cli.sock"));
  unsetenv("HOME");
  // Without HOME the answer is the same path in relative form, not an empty path or an error.
  EXPECT_EQ(cli_socket_path(), fs::path("Library/Application Support/Murmlet/cli.sock"));
}

}  // namespace
}  // namespace murmlet
