/*
 * Checks is_openrouter_model_id against a table of strings and the verdict each must get.
 */
#include "store/openrouter_model_id.h"

#include <gtest/gtest.h>
#include <string>

namespace murmlet {
namespace {

TEST(OpenRouterModelId, AcceptsOnlyCatalogShapedIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit counts the whole identifier: "x/" with 198 letters is 200 bytes and passes,
  // with 199 letters it is 201 and fails.
  const std::vector<Case> cases = {
      {"openai/gpt-6-luna", true},
      {"meta-llama/llama-3.1-8b-instruct:free", true},
      {"a/b@c~d+e.f_g", true},
      {"x/" + std::string(198, 'a'), true},
      {"x/" + std::string(199, 'a'), false},
      {"", false},
      {"gpt-4o", false},
      {"https://evil/model", false},
      {"openai/gpt-4o:online", false},
      {"openai/gpt 4o", false},
      {"openai/gpt\xC3\xA9", false},
      {"openai/gpt?x=1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_openrouter_model_id(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace murmlet
