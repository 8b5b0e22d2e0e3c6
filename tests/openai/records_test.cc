#include "openai/records.h"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "standins/demo.h"

namespace sheafline::openai {
namespace {

// A reply of the real service's size and number form (1,536 doubles in
// their shortest form) takes the fast path, and reads as nlohmann's reading
// does, bit for bit.
TEST(EmbeddingResponseTest, ARealisticReplyIsReadByOurOwnParser) {
  const std::string body = standins::realistic_embeddings_reply({"a note on the walk"}, kEmbeddingModel, 5);
  const std::optional<EmbeddingResponse> fast = json::read_through_own_parser<EmbeddingResponse>(body);
  ASSERT_TRUE(fast.has_value()) << "our own parser gave up";
  const Result<EmbeddingResponse> reference = json::read_through_nlohmann<EmbeddingResponse>(body);
  ASSERT_TRUE(reference.ok()) << reference.error().description;
  ASSERT_EQ(fast->data.size(), 1u);
  ASSERT_EQ(reference.value().data.size(), 1u);
  const std::vector<float>& values = fast->data[0].embedding;
  const std::vector<float>& expected = reference.value().data[0].embedding;
  ASSERT_EQ(values.size(), standins::kRealisticEmbeddingDimension);
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), std::bit_cast<std::uint32_t>(expected[i])) << "value " << i;
  }
  EXPECT_EQ(fast->model, kEmbeddingModel);
  EXPECT_EQ(fast->usage.total_tokens, 5);
}

}  // namespace
}  // namespace sheafline::openai
