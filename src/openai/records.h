#ifndef SHEAFLINE_OPENAI_RECORDS_H_
#define SHEAFLINE_OPENAI_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/reader.h"

namespace sheafline::openai {

inline constexpr std::string_view kEmbeddingModel = "text-embedding-ada-002";

struct EmbeddingRequest {
  std::string model;
  std::string input;
  std::optional<std::string> user;
};

// Compact JSON: {"model":...,"input":...} and ,"user":... only when present.
std::string write_embedding_request(const EmbeddingRequest& request);

struct Embedding {
  std::string object;
  std::vector<float> embedding;
  std::int32_t index = 0;
};

struct Usage {
  std::int32_t prompt_tokens = 0;
  std::int32_t total_tokens = 0;
};

// The reply of a successful request. Every member is required; other members
// are passed over; a member given twice makes the reply unreadable.
struct EmbeddingResponse {
  std::string object;
  std::vector<Embedding> data;
  std::string model;
  Usage usage;
};

// The service's error record, read leniently: only "error" and its
// "message" are needed.
struct ServiceError {
  struct Detail {
    std::string message;
    std::optional<std::string> code;
  };
  Detail error;
};

const json::Kind& json_kind(json::Tag<Embedding>);
const json::Kind& json_kind(json::Tag<Usage>);
const json::Kind& json_kind(json::Tag<EmbeddingResponse>);
const json::Kind& json_kind(json::Tag<ServiceError::Detail>);
const json::Kind& json_kind(json::Tag<ServiceError>);

Result<EmbeddingResponse> read_embedding_response(std::string_view body);
Result<ServiceError> read_service_error(std::string_view body);

}  // namespace sheafline::openai

#endif  // SHEAFLINE_OPENAI_RECORDS_H_
