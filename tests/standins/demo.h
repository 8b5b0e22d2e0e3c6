#ifndef SHEAFLINE_STANDINS_DEMO_H_
#define SHEAFLINE_STANDINS_DEMO_H_

// What the stand-in services know from the start, and how their embeddings
// service answers, for the services and for the tests that check them.

#include <cstddef>
#include <string_view>
#include <vector>

namespace sheafline::standins {

// The demo account of the account service.
inline constexpr std::string_view kDemoToken = "demo-token";
inline constexpr std::string_view kDemoOpenAIApiKey = "sk-demo-openai";
inline constexpr std::string_view kDemoPineconeApiKey = "pc-demo-key";
inline constexpr std::string_view kDemoEnvironment = "demo-env";
inline constexpr std::string_view kDemoIndex = "notes";
inline constexpr std::string_view kDemoProjectName = "demo";
inline constexpr unsigned kDemoTopK = 5;
inline constexpr std::string_view kDemoUid = "demo-user";

// What the Pinecone account check answers for the demo key. The data plane's
// host is formed with this project name, not with kDemoProjectName.
inline constexpr std::string_view kDemoWhoamiProject = "demo-project";
inline constexpr std::string_view kDemoUserLabel = "demo";
inline constexpr std::string_view kDemoUserName = "demo-user";

// The demo index's dimension, which is also the embeddings' length.
inline constexpr std::size_t kEmbeddingDimension = 8;

// The embedding that the stand-in embeddings service gives `text`: derived
// from a hash of its bytes, each value a multiple of 1/1024 in [-1, 1), so
// that it reads back exactly as a 32-bit float.
std::vector<float> standin_embedding(std::string_view text);

}  // namespace sheafline::standins

#endif  // SHEAFLINE_STANDINS_DEMO_H_
