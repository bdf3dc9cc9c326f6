/*
 * Listens and connects on Unix sockets in temporary folders, both by full path and by name within
 * an open folder. Successful listeners have their file mode checked under several creation masks,
 * and exchange_one_line then proves that data really passes. Refused paths are compared by error
 * code, and what already lay there must survive.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <string>

#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Looks at the file itself without following a link. A failed lookup returns 0, which also fails
// the callers' comparison with 0600.
mode_t socket_file_mode(const fs::path& path) {
  auto status = file_status(path, FollowLinks::No);
  EXPECT_TRUE(status) << path;
  if (!status) return 0;
  EXPECT_EQ(status->kind, FileKind::Socket);
  return status->mode;
}

// Sets the file-creation mask for one scope.
struct ScopedMask {
  // umask returns the old mask while setting the new one. The mask belongs to the whole process,
  // so the destructor must restore it even when an ASSERT leaves the test early.
  explicit ScopedMask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedMask() { ::umask(previous); }
  mode_t previous;
};

// One thread can play both sides because the connection waits in the listener's queue and the
// kernel buffers the five bytes until they are read. A failed receive gives an empty string.
std::string exchange_one_line(const UniqueFd& listener, const UniqueFd& client) {
  EXPECT_TRUE(send_all(client.fd, "ping\n"));
  UniqueFd served(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(served.fd, 0);
  auto same_user = peer_is_current_user(served.fd);
  EXPECT_TRUE(same_user.has_value() && *same_user);
  char buffer[16] = {};
  auto got = receive_some(served.fd, buffer, sizeof buffer);
  EXPECT_TRUE(got);
  return std::string(buffer, got.value_or(0));
}

TEST(UnixSocket, TheSocketFileIsNeverWiderThanAskedWhateverTheMask) {
  TempDir folder;
  // With no mask at all a plain bind makes a file anyone may connect to; with a strict one it
  // would take the owner's bits away.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The mask is written in decimal, so 0277 gives "s191", and each round gets a path of its own.
    const fs::path path = folder / ("s" + std::to_string(mask));
    ScopedMask scoped(mask);
    auto listener = listen_on_socket_path(path, 0600, SocketBlocking::Blocking);
    ASSERT_TRUE(listener) << error_text(listener.error());
    EXPECT_EQ(socket_file_mode(path), 0600U);
    // The process's own mask is left as it was.
    EXPECT_EQ(::umask(mask), mask);

    auto client = connect_to_socket_path(path, SocketBlocking::Blocking);
    ASSERT_TRUE(client) << error_text(client.error());
    EXPECT_EQ(exchange_one_line(*listener, *client), "ping\n");
  }
}

TEST(UnixSocket, RefusesPathsThatDoNotFitAndLeavesWhatLiesThereAlone) {
  TempDir folder;
  // Appending an empty name adds the trailing separator, so base.size() already counts it and the
  // padding fills the limit exactly.
  const std::string base = (folder / "").native();
  ASSERT_LT(base.size(), kMaxSocketPathBytes);
  const fs::path longest = base + std::string(kMaxSocketPathBytes - base.size(), 'a');
  const fs::path one_more = base + std::string(kMaxSocketPathBytes - base.size() + 1, 'b');
  ASSERT_EQ(longest.native().size(), kMaxSocketPathBytes);

  auto fits = listen_on_socket_path(longest, 0600, SocketBlocking::Blocking);
  ASSERT_TRUE(fits) << error_text(fits.error());
  EXPECT_TRUE(connect_to_socket_path(longest, SocketBlocking::Blocking));

  struct Case {
    const char* name;
    fs::path path;
    int error;
  };
  testing::write_file(folder / "taken", "keep me");
  const Case cases[] = {
      {"too long", one_more, ENAMETOOLONG},
      {"NUL byte", fs::path(std::string("/tmp/a\0b", 8)), EINVAL},
      {"empty", fs::path(), EINVAL},
      {"a file lies there", folder / "taken", EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = listen_on_socket_path(c.path, 0600, SocketBlocking::Blocking);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().code, c.error) << error_text(listener.error());
    // Connecting to an ordinary file fails with a different code than listening on it, so that
    // case is left out here.
    if (c.error != EADDRINUSE) {
      auto client = connect_to_socket_path(c.path, SocketBlocking::Blocking);
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().code, c.error);
    }
  }
  EXPECT_FALSE(fs::exists(one_more));
  EXPECT_EQ(testing::read_file(folder / "taken"), "keep me");

  auto nobody = connect_to_socket_path(folder / "nobody", SocketBlocking::Blocking);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, ENOENT);
}

TEST(UnixSocket, ASocketInAnOpenFolderWorksBelowAPathOfAnyLength) {
  TempDir base;
  // The two names take 400 bytes, more than a socket address holds, yet each is below the 255-byte
  // limit for a single name.
  const fs::path deep = base / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(deep);
  auto folder = open_path(deep, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder);

  auto listener = listen_on_socket_in(*folder, "here.sock", 0600, SocketBlocking::Blocking);
  ASSERT_TRUE(listener) << error_text(listener.error());
  EXPECT_EQ(socket_file_mode(deep / "here.sock"), 0600U);
  auto client = connect_to_socket_in(*folder, "here.sock", SocketBlocking::Blocking);
  ASSERT_TRUE(client) << error_text(client.error());
  EXPECT_EQ(exchange_one_line(*listener, *client), "ping\n");

  // Only a plain file name is accepted, so the socket cannot end up outside the opened folder.
  for (std::string_view name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto refused = listen_on_socket_in(*folder, name, 0600, SocketBlocking::Blocking);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
  }
}

}  // namespace
}  // namespace murmlet::platform
