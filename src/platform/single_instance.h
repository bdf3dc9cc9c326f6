#pragma once
// One running instance per data folder. The first process takes an exclusive lock on a file of
// the folder for as long as it runs and listens on a Unix-domain socket beside it; a later
// launch finds the lock taken, hands its arguments and working folder to the first over the
// socket, and ends. Both ends accept only a peer that runs as the same user, and the socket file
// is private to the user (mode 0600 in the 0700 data folder).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace murmlet::platform {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";
// At most this much of a launch request is read.
inline constexpr std::size_t kMaxLaunchRequestBytes = 1 << 20;

struct LaunchRequest {
  std::vector<std::string> arguments;  // argument 0 first, as bytes
  std::filesystem::path working_folder;
  bool operator==(const LaunchRequest&) const = default;
};

// This process holds the folder's instance.
struct InstanceOwner {
  UniqueFd lock;
  UniqueFd listener;
  std::filesystem::path socket_path;
};

// Another process holds it and has taken the request.
struct HandedOver {};

using InstanceClaim = std::variant<InstanceOwner, HandedOver>;

// Takes the instance of `folder` (created 0700 when missing), or hands `request` to its holder,
// waiting at most `timeout` for the holder to answer.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const LaunchRequest& request,
                                            std::chrono::milliseconds timeout);

using LaunchHandler = std::function<void(LaunchRequest)>;

// Answers later launches on the thread "single-instance", calling `on_launch` there for each.
struct InstanceListener {
  InstanceOwner owner;
  UniqueFd wake;  // an eventfd that tells the thread to stop
  std::thread thread;
};

Result<std::unique_ptr<InstanceListener>> start_instance_listener(InstanceOwner owner, LaunchHandler on_launch);

// Stops and joins the thread; the lock is released and the socket file removed with the
// listener's destruction.
void stop_instance_listener(InstanceListener& listener);

// The wire form of a request, and its reading back (nothing when it is not one).
std::string encode_launch_request(const LaunchRequest& request);
std::optional<LaunchRequest> decode_launch_request(std::string_view bytes);

}  // namespace murmlet::platform
