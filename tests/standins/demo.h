#ifndef SHEAFLINE_STANDINS_DEMO_H_
#define SHEAFLINE_STANDINS_DEMO_H_

// What the stand-in services know from the start, and how their embeddings
// service answers, for the services and for the tests that check them.

#include <cstddef>
#include <string>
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

// With --realistic-embeddings the stand-ins answer as the real service does:
// embeddings of this length, and a demo index of this dimension.
inline constexpr std::size_t kRealisticEmbeddingDimension = 1536;

// The embedding that the realistic stand-ins give `text`, derived from a hash
// of its bytes: doubles spread like a real embedding's (small, of both signs,
// with the standard deviation of a unit vector's coordinates, about 0.0255)
// that use a double's whole precision, so that each prints in 16 or 17
// significant digits and none is a float widened.
std::vector<double> realistic_embedding(std::string_view text);

// The realistic embeddings reply to `inputs`, as the real service prints it:
// compact JSON, one element of "data" per input in order, every value in a
// double's shortest round-trip form (`-0.006929283495992422`). About 33 KB
// for one input.
std::string realistic_embeddings_reply(const std::vector<std::string>& inputs, std::string_view model,
                                       long long prompt_tokens);

}  // namespace sheafline::standins

#endif  // SHEAFLINE_STANDINS_DEMO_H_
