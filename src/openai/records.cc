/*
 * Writes the embeddings request body with json::Writer and defines, for each record read from the
 * service, a json::Record naming its JSON members and the fields they fill. The two read functions
 * pass the body to json::read for either the reply or the error record.
 */
#include "openai/records.h"

#include "json/writer.h"

namespace sheafline::openai {

std::string write_embedding_request(const EmbeddingRequest& request) {
  std::string out;
  // The reserve is exact for the texts, plus room for the syntax: {"model":,"input":} is 19 bytes
  // and ,"user": adds 8, so 32 covers both.
  out.reserve(json::string_size(request.model) + json::string_size(request.input) +
              (request.user ? json::string_size(*request.user) : 0) + 32);
  json::Writer writer(out);
  // Members go in this fixed order, so equal requests give equal bytes.
  writer.begin_object().key("model").string(request.model).key("input").string(request.input);
  if (request.user) writer.key("user").string(*request.user);
  writer.end_object();
  return out;
}

const json::Kind& json_kind(json::Tag<Embedding>) {
  // A function-local static is built once, on the first call, with its initialisation guarded by
  // the language across threads; every later call returns the same record.
  static const json::Record kind = json::record<Embedding>(
      "Embedding", {json::field("object", &Embedding::object),
                    json::field("embedding", &Embedding::embedding),
                    json::field("index", &Embedding::index)});
  return kind;
}

const json::Kind& json_kind(json::Tag<Usage>) {
  static const json::Record kind = json::record<Usage>(
      "Usage", {json::field("prompt_tokens", &Usage::prompt_tokens),
                json::field("total_tokens", &Usage::total_tokens)});
  return kind;
}

const json::Kind& json_kind(json::Tag<EmbeddingResponse>) {
  static const json::Record kind = json::record<EmbeddingResponse>(
      "CreateEmbeddingResponse", {json::field("object", &EmbeddingResponse::object),
                                  json::field("data", &EmbeddingResponse::data),
                                  json::field("model", &EmbeddingResponse::model),
                                  json::field("usage", &EmbeddingResponse::usage)});
  return kind;
}

const json::Kind& json_kind(json::Tag<ServiceError::Detail>) {
  using Detail = ServiceError::Detail;
  static const json::Record kind = json::record<Detail>(
      "ApiError", {json::field("message", &Detail::message), json::field("code", &Detail::code)});
  return kind;
}

const json::Kind& json_kind(json::Tag<ServiceError>) {
  static const json::Record kind =
      json::record<ServiceError>("WrappedError", {json::field("error", &ServiceError::error)});
  return kind;
}

Result<EmbeddingResponse> read_embedding_response(std::string_view body) {
  return json::read<EmbeddingResponse>(body);
}

Result<ServiceError> read_service_error(std::string_view body) {
  return json::read<ServiceError>(body);
}

}  // namespace sheafline::openai
