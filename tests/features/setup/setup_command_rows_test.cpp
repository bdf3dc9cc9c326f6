// The setup commands as the front end and the control socket reach them.
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "json/json.h"
#include "support/eventually.h"
#include "support/runtime_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Both doors return plain JSON values, with failures folded into strings, so one set of assertions
// serves the two. A check that expects an object then fails with the error text in its dump.
struct SetupDoors : testing::RuntimeFixture {
  fs::path data = temp / "data";
  // No converter but the one a test locates: none on the PATH, none named by the environment.
  testing::ScopedEnv path{"PATH", (temp / "empty-bin").c_str()};
  testing::ScopedEnv variable{"MURMLET_FFMPEG", nullptr};
  testing::ScopedEnv legacy_variable{"LANTERNWICK_FFMPEG", nullptr};
  CliApp socket{
      .managed_runtime = [this] { return runtime; },
      .events = {},
      .start_quit_task = [](std::shared_ptr<Runtime>) {},
  };

  // The page's answer, parsed, or the error text as a JSON string prefixed "error: ".
  json::Value front_end(std::string command, json::Value args = json::Value::object()) {
    // The reply owns a share of the promise, so an answer that comes after the wait below has
    // given up still finds a live promise to set. A promise cannot be copied; sharing it keeps the
    // lambda copyable.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    shell::CallReply reply = [promise](Result<std::string> result) { promise->set_value(std::move(result)); };
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    if (dispatch_ipc_command(shell.app(), call, reply) != shell::CommandHandling::Handled) return "unhandled";
    // The bound turns a command that never replies into a failed assertion instead of a hung test.
    if (answer.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> result = answer.get();
    return result ? json::Value::parse(*result) : json::Value("error: " + result.error().message);
  }
  json::Value socket_door(std::string_view command, const json::Value& args = nullptr) {
    Result<json::Value> answer = dispatch_cli_request(socket, command, args);
    return answer ? *answer : json::Value("error: " + answer.error().message);
  }
};

TEST_F(SetupDoors, TheHardwareProfileHoldsAllThreeRecommendationsThroughBothDoors) {
  for (const json::Value& report : {front_end("get_hardware_profile"), socket_door("get_hardware_profile")}) {
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_TRUE(report["hardware"].is_object()) << report.dump();
    for (const char* profile : {"accurate", "balanced", "light"}) {
      const json::Value& recommendation = report["recommendations"][profile];
      for (const char* key : {"asrModel", "cleanupModel", "notesModel"}) {
        EXPECT_TRUE(recommendation[key].is_string() && !recommendation[key].get<std::string>().empty())
            << profile << " " << key << ": " << report.dump();
      }
      EXPECT_TRUE(recommendation["reasons"].is_array()) << report.dump();
    }
  }
}

TEST_F(SetupDoors, LocatingTheConverterReachesTheMediaSupportThroughBothDoorsAndAnswersTheChecklist) {
  // The PATH now names a folder that exists and holds nothing, so the first checklist cannot find
  // a converter there.
  fs::create_directories(temp / "empty-bin");
  const json::Value before = front_end("get_setup");
  ASSERT_TRUE(before.is_object()) << before.dump();
  EXPECT_EQ(before["mediaImport"]["state"], "missing") << before.dump();
  EXPECT_EQ(socket_door("get_setup")["mediaImport"], before["mediaImport"]);

  struct Door {
    const char* name;
    std::function<json::Value(const json::Value&)> call;
  };
  const Door doors[] = {
      {"front end", [&](const json::Value& args) { return front_end("locate_converter", args); }},
      {"socket", [&](const json::Value& args) { return socket_door("locate_converter", args); }},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    // Each door starts without a record, so the second has to create the file rather than replace
    // the one the first left.
    fs::remove(data / "converter.json");
    // The folder is named after the door, for example "socket/FFmpeg" under the temporary folder,
    // so a path kept from the other door would not match.
    const fs::path own = temp / door.name / "FFmpeg";
    write_file(own, "#!/bin/sh\n");
    const json::Value located = door.call({{"path", own.string()}});
    ASSERT_TRUE(located.is_object()) << located.dump();
    EXPECT_EQ(located["mediaImport"]["state"], "installed") << located.dump();
    // The record is one bare JSON string, the path between quotes, with no object around it and no
    // line end. Building it by hand works only while the path holds nothing that JSON must escape.
    EXPECT_EQ(read_file(data / "converter.json"), "\"" + own.string() + "\"");

    // This file exists and has the same bytes as the accepted one, so the refusal rests on its
    // name.
    write_file(temp / door.name / "ffmpeg-6", "#!/bin/sh\n");
    EXPECT_EQ(door.call({{"path", (temp / door.name / "ffmpeg-6").string()}}),
              "error: Choose the FFmpeg application file.");
    // A refused choice leaves the earlier path in the record.
    EXPECT_EQ(read_file(data / "converter.json"), "\"" + own.string() + "\"");
  }
}

}  // namespace
}  // namespace murmlet
