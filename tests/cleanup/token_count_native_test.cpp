// Token counting against llama.cpp's real server with a generated model: its /tokenize reply is
// read as the client expects. The stand-in (token_count_test.cpp) keeps the faults.
#include <gtest/gtest.h>

#include "cleanup/token_count.h"
#include "support/runtime_models.h"
#include "support/text_model_ids.h"

namespace murmlet::cleanup {
namespace {

TEST(TokenCountRuntime, ReadsTheRealServersTokens) {
  testing::RealTextServerInstall install;
  auto server = ensure_local_cleanup_server(install.models.path(), testing::kQwen, LocalJobControl{});
  ASSERT_TRUE(server) << server.error().message;

  auto empty = count_text_tokens(*server, "");
  auto short_text = count_text_tokens(*server, "We met and talked.");
  auto longer_text = count_text_tokens(*server, "We met and talked. We met and talked again, at length.");
  ASSERT_TRUE(empty) << empty.error().message;
  ASSERT_TRUE(short_text) << short_text.error().message;
  ASSERT_TRUE(longer_text) << longer_text.error().message;
  EXPECT_EQ(*empty, 0U);
  EXPECT_GT(*short_text, 0U);
  EXPECT_GT(*longer_text, *short_text);
  stop_text_runtime_process(std::move(*server));
}

}  // namespace
}  // namespace murmlet::cleanup
