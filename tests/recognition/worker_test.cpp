/*
 * Feeds a table of endpoint texts to the TCP endpoint parser and checks which parse and which
 * count as loopback, then checks the parts of one bracketed IPv6 endpoint.
 */
#include "recognition/worker.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/child_process.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "recognition/worker_client.h"
#include "recognition/worker_protocol.h"
#include "support/eventually.h"
#include "support/moonshine_worker_models.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::MoonshineWorkerModels;

// ---- Connecting --------------------------------------------------------------------------------

TEST(TcpEndpoint, OnlyAddressLiteralsWithAPortParse) {
  struct Case {
    std::string text;
    bool parses;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:4100", true, true},    {"127.9.8.7:1", true, true}, {"[::1]:4100", true, true},
      {"10.0.0.1:4100", true, false},    {"[::2]:4100", true, false}, {"[::ffff:127.0.0.1]:80", true, false},
      {"localhost:4100", false, false},  {"127.0.0.1", false, false}, {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false}, {"::1:4100", false, false},  {"127.0.0.1:41a", false, false},
      {"[::1]", false, false},           {"", false, false},
  };
  for (const Case& c : cases) {
    auto parsed = platform::parse_tcp_endpoint(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->loopback, c.loopback) << c.text;
    }
  }
  // The brackets stay part of the address, and 65535 is still accepted.
  EXPECT_EQ(platform::parse_tcp_endpoint("[::1]:65535")->address, "[::1]");
  EXPECT_EQ(platform::parse_tcp_endpoint("[::1]:65535")->port, 65535);
}

}  // namespace
}  // namespace murmlet
