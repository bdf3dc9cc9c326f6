/*
 * Pins the prompt texts, the choice of system prompt by profile version and mode, and the digest
 * that stands for a profile's policy. Literal lengths and digests catch silent edits, while a
 * sweep over versions and flags shows that the digest separates the combinations. A deliberate
 * prompt change means updating its length here and the digest of each version that uses it.
 */
#include "cleanup/cleanup_prompts.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace murmlet::cleanup {
namespace {

TEST(CleanupPrompts, PromptsHaveTheirExactLengthsAndLines) {
  const std::pair<std::string_view, std::size_t> one_line[] = {{kCleanSystemPrompt, 1136},
                                                               {kFormatSystemPrompt, 850},
                                                               {kCopyeditorSystemPrompt, 607},
                                                               {kEditSchemaSystemPrompt, 984}};
  for (const auto& [prompt, bytes] : one_line) {
    // size() counts bytes, so swapping one character for another of equal length passes here and
    // is left to the digests below.
    EXPECT_EQ(prompt.size(), bytes) << prompt;
    EXPECT_EQ(prompt.find_first_of("\r\n"), std::string_view::npos) << prompt;
  }
  EXPECT_EQ(kSmartCleanupSystemPrompt.size(), 1020u);
  // Sixteen breaks make seventeen lines, since the text ends in a bullet with no newline after it.
  EXPECT_EQ(std::ranges::count(kSmartCleanupSystemPrompt, '\n'), 16);
  EXPECT_TRUE(kSmartCleanupSystemPrompt.starts_with(
      "You clean up DuzuvuVira dictation. Return only the cleaned transcript text.\n\nRules:\n"));
  EXPECT_TRUE(kSmartCleanupSystemPrompt.ends_with("- Do not add or remove blank lines at the start or end."));
}

TEST(CleanupPrompts, SystemPromptFollowsVersionAndMode) {
  struct Case {
    std::string_view version;
    std::string_view clean, original, format;
  };
  // Versions match by exact text: "Daily-V8" and an empty version fall back to the copyeditor
  // prompt in all modes. targeted-v1 differs from the daily profiles in mode Clean alone.
  const Case cases[] = {
      {"conservative-v1", kCleanSystemPrompt, kCopyeditorSystemPrompt, kFormatSystemPrompt},
      {"daily-v8", kCleanSystemPrompt, kCopyeditorSystemPrompt, kFormatSystemPrompt},
      {"targeted-v1", kEditSchemaSystemPrompt, kCopyeditorSystemPrompt, kFormatSystemPrompt},
      {"other-v0", kCopyeditorSystemPrompt, kCopyeditorSystemPrompt, kCopyeditorSystemPrompt},
      {"", kCopyeditorSystemPrompt, kCopyeditorSystemPrompt, kCopyeditorSystemPrompt},
      {"Daily-V8", kCopyeditorSystemPrompt, kCopyeditorSystemPrompt, kCopyeditorSystemPrompt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_system_prompt(c.version, CleanupMode::Clean), c.clean) << c.version;
    EXPECT_EQ(cleanup_system_prompt(c.version, CleanupMode::Original), c.original) << c.version;
    EXPECT_EQ(cleanup_system_prompt(c.version, CleanupMode::Format), c.format) << c.version;
  }
  EXPECT_TRUE(is_daily_profile("conservative-v1"));
  EXPECT_TRUE(is_daily_profile("daily-v8"));
  EXPECT_FALSE(is_daily_profile("targeted-v1"));
  EXPECT_FALSE(is_daily_profile("daily-v8 "));
}

CleanupProfile profile(std::string version, bool input, bool terminal, bool rejection, bool structured) {
  // The braces fill the fields by position, so the flags must keep the order in which
  // CleanupProfile declares them.
  return CleanupProfile{std::move(version), input, terminal, rejection, structured};
}

// The expected digests were computed from the prompts as quoted for this system, so a changed
// byte in any prompt a version uses changes its row.
TEST(CleanupPrompts, PolicyHashPinsThePromptsAndFlags) {
  const std::pair<CleanupProfile, std::string> cases[] = {
      {profile("conservative-v1", true, true, false, true),
       "01b106c616f95462dbafb979b1cfa71ee13b0919f341c1b7539d445f1244f05d"},
      {profile("conservative-v1", true, true, true, true),
       "550ee594e018e2a0302199bd9574b31aa789153cf3450dae6b7d7db9061888ad"},
      {profile("daily-v8", true, true, false, true),
       "098d189234a9a4d8ef178b64d092a27a04d4c706b1a96b5024abe54f748d5115"},
      {profile("targeted-v1", true, true, false, true),
       "b04bf053e8807f3987ea2e261a1bbea412df167e2dc04e092c6d9765525057c7"},
      {profile("other-v0", true, true, false, true),
       "47fd853a6e7e9bf40cdc496a018dd9aa988e1e9db8f37c8a77e62a76da0c03e0"},
  };
  for (const auto& [p, hash] : cases) EXPECT_EQ(cleanup_policy_hash(p), hash) << p.version;
  // A default profile must hash like the first row, so changing a default flag or version fails
  // here.
  EXPECT_EQ(cleanup_policy_hash(CleanupProfile{}), cases[0].second);

  // Every flag and the version text count on their own.
  std::set<std::string> hashes;
  // conservative-v1 and daily-v8 select the same prompts, so their digests can differ only through
  // the version text.
  const std::string versions[] = {"conservative-v1", "daily-v8", "targeted-v1", "other-v0", "other-v0|x"};
  for (const std::string& version : versions) {
    for (int flags = 0; flags < 16; ++flags) {
      // The bool parameters turn a nonzero bit into true: flags 11 gives 1, 2, 0 and 8, which is
      // true, true, false, true.
      hashes.insert(cleanup_policy_hash(profile(version, flags & 1, flags & 2, flags & 4, flags & 8)));
    }
  }
  EXPECT_EQ(hashes.size(), std::size(versions) * 16);
  for (const std::string& hash : hashes) {
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
}

}  // namespace
}  // namespace murmlet::cleanup
