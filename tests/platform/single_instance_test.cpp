#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "shell/app.h"
#include "shell/web_assets.h"
#include "support/eventually.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const LaunchRequest kLaunch{{"Murmlet", "--startup", std::string("caf\xE9 \xFF", 6), ""}, "/work/some folder"};

// What the running instance was handed.
struct HeardLaunches {
  std::mutex mutex;
  std::vector<LaunchRequest> launches;
  std::promise<void> first;

  LaunchHandler handler() {
    return [this](LaunchRequest request) {
      std::scoped_lock hold(mutex);
      launches.push_back(std::move(request));
      if (launches.size() == 1) first.set_value();
    };
  }
};

mode_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestToTheHolder) {
  TempDir data;
  // A data folder whose socket path fits a socket address, and one far too deep for one.
  for (const std::filesystem::path& folder : {data / "Murmlet", data / std::string(120, 'd') / "Murmlet"}) {
    SCOPED_TRACE(folder.string());
    Result<InstanceClaim> claimed = claim_single_instance(folder, LaunchRequest{{"Murmlet"}, "/"}, 2s);
    ASSERT_TRUE(claimed) << claimed.error().message;
    InstanceClaim first = std::move(*claimed);
    ASSERT_TRUE(std::holds_alternative<InstanceOwner>(first));
    EXPECT_EQ(file_mode(folder), 0700U);
    EXPECT_EQ(file_mode(folder / "instance.sock") & 0777, 0600U);
    EXPECT_EQ(file_mode(folder / "instance.lock"), 0600U);

    HeardLaunches heard;
    auto listener = start_instance_listener(std::get<InstanceOwner>(std::move(first)), heard.handler()).value();
    // The holder's listener thread answers; a loaded machine may take a while to run it.
    Result<InstanceClaim> second = claim_single_instance(folder, kLaunch, testing::kThreadWaitBound);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_EQ(heard.first.get_future().wait_for(testing::kThreadWaitBound), std::future_status::ready);
    {
      std::scoped_lock hold(heard.mutex);
      EXPECT_EQ(heard.launches, std::vector<LaunchRequest>{kLaunch});
    }

    // Once the holder has gone the next launch holds the instance itself.
    stop_instance_listener(*listener);
    EXPECT_FALSE(std::filesystem::exists(folder / "instance.sock"));
    listener.reset();
    InstanceClaim after = claim_single_instance(folder, kLaunch, 2s).value();
    EXPECT_TRUE(std::holds_alternative<InstanceOwner>(after));
  }
}

TEST(SingleInstance, TakesOverTheSocketLeftByAHolderThatDied) {
  TempDir data;
  // A socket file with nobody listening and nobody holding the lock, as a killed holder leaves.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (data / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  InstanceClaim claim = claim_single_instance(data.path(), kLaunch, 2s).value();
  ASSERT_TRUE(std::holds_alternative<InstanceOwner>(claim));

  // Something that is not a socket is never removed.
  TempDir other;
  testing::write_file(other / "instance.sock", "keep me");
  Result<InstanceClaim> refused = claim_single_instance(other.path(), kLaunch, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The single-instance socket path is taken by another file.");
  EXPECT_EQ(testing::read_file(other / "instance.sock"), "keep me");
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsReportedInsteadOfWaitedFor) {
  TempDir data;
  // The lock is held and the socket bound, but nobody accepts.
  InstanceClaim holder = claim_single_instance(data.path(), kLaunch, 2s).value();
  ASSERT_TRUE(std::holds_alternative<InstanceOwner>(holder));
  const auto start = std::chrono::steady_clock::now();
  Result<InstanceClaim> second = claim_single_instance(data.path(), kLaunch, 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Murmlet is already running but did not answer.");
  // Its own 300 ms answer bound, with room for a busy machine; a claim that waited on the silent
  // holder would never return at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SingleInstance, RequestsReadBackExactlyAndCutOnesAreRefused) {
  const std::string wire = encode_launch_request(kLaunch);
  EXPECT_EQ(decode_launch_request(wire), kLaunch);
  EXPECT_EQ(decode_launch_request(encode_launch_request(LaunchRequest{{}, ""})), (LaunchRequest{{}, ""}));
  for (std::string_view broken : {std::string_view(wire).substr(0, wire.size() - 1), std::string_view("OK\n"),
                                  std::string_view("MURMLET-LAUNCH 2 1\n/\0", 21),
                                  std::string_view("MURMLET-LAUNCH 1 2\n/\0", 21), std::string_view()}) {
    EXPECT_EQ(decode_launch_request(broken), std::nullopt) << ::testing::PrintToString(std::string(broken));
  }
}

// The shell's side: a second run of the application for the same folder ends at once with
// status 0 and the first hears of it on its main thread.
TEST(SingleInstance, ASecondRunEndsAtOnceAndTheFirstHearsOfItOnItsMainThread) {
  TempDir data;
  std::promise<std::pair<std::vector<std::string>, bool>> heard;
  auto heard_future = heard.get_future();
  shell::Builder first_builder;
  shell::register_service(
      first_builder, shell::SingleInstanceService{
                         [&heard](const shell::App& app, std::vector<std::string> arguments, std::filesystem::path) {
                           heard.set_value({std::move(arguments), shell::is_main_thread(app)});
                         },
                         data.path(),
                         {"Murmlet"}});
  std::atomic<bool> first_set_up = false;
  first_builder.set_up = [&first_set_up](const shell::App&) -> Result<void> {
    first_set_up = true;
    return ok();
  };
  testing::RunningShell first(std::move(first_builder));
  // The first run starts its listener before its set-up runs: from then on the second run's
  // hand-over waits only for the listener's answer, within the application's own bound.
  ASSERT_TRUE(testing::eventually([&] { return first_set_up.load(); }, testing::kThreadWaitBound, 10ms))
      << "the first run's set-up";

  shell::Builder second_builder;
  shell::register_service(second_builder, shell::SingleInstanceService{{}, data.path(), {"Murmlet", "--startup"}});
  bool second_set_up = false;
  second_builder.set_up = [&second_set_up](const shell::App&) -> Result<void> {
    second_set_up = true;
    return ok();
  };
  shell::App second = shell::build_app(std::move(second_builder), build_generated_context(embedded_web_assets()),
                                       shell::ShellBackend::Headless)
                          .value();
  EXPECT_EQ(shell::run_app(second,
                           [](const shell::App&, const shell::RunEvent&) {
                             ADD_FAILURE() << "the handed-over run sent a run event";
                             return shell::RunEventResponse::Proceed;
                           }),
            0);
  EXPECT_FALSE(second_set_up);

  ASSERT_EQ(heard_future.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  auto [arguments, on_main] = heard_future.get();
  EXPECT_EQ(arguments, (std::vector<std::string>{"Murmlet", "--startup"}));
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(first_set_up);
}

}  // namespace
}  // namespace murmlet::platform
