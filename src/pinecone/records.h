#ifndef SHEAFLINE_PINECONE_RECORDS_H_
#define SHEAFLINE_PINECONE_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/reader.h"

namespace sheafline::pinecone {

// The reply of the account check: whom the key belongs to.
struct AccountInfo {
  std::string project_name;
  std::string user_label;
  std::string user_name;
};

enum class Metric { kEuclidean, kCosine, kDotProduct };
enum class IndexState { kInitializing, kScalingUp, kScalingDown, kTerminating, kReady, kInitializationFailed };

// An index description as the service gives it; read in full so that a
// reply that is not one fails, though no value of it is used.
struct IndexDescription {
  struct Database {
    std::string name;
    std::uint32_t dimension = 0;
    Metric metric = Metric::kCosine;
    std::uint32_t replicas = 0;
    std::uint32_t shards = 0;
    std::uint32_t pods = 0;
    std::string pod_type;
  };
  struct State {
    json::RawValue waiting;
    json::RawValue crashed;
    std::string host;
    std::uint32_t port = 0;
    IndexState state = IndexState::kInitializing;
    bool ready = false;
  };
  Database database;
  State status;
};

// The service's error record, read from the body of a reply whose status is
// not 200.
struct ServiceError {
  std::int64_t code = 0;
  std::string message;
  std::vector<json::RawValue> details;
};

// The reply of an upsert; other members are passed over.
struct UpsertReply {
  std::uint64_t upserted_count = 0;
};

const json::Kind& json_kind(json::Tag<Metric>);
const json::Kind& json_kind(json::Tag<IndexState>);
const json::Kind& json_kind(json::Tag<AccountInfo>);
const json::Kind& json_kind(json::Tag<IndexDescription::Database>);
const json::Kind& json_kind(json::Tag<IndexDescription::State>);
const json::Kind& json_kind(json::Tag<IndexDescription>);
const json::Kind& json_kind(json::Tag<ServiceError>);
const json::Kind& json_kind(json::Tag<UpsertReply>);

Result<AccountInfo> read_account_info(std::string_view body);
Result<IndexDescription> read_index_description(std::string_view body);
Result<ServiceError> read_service_error(std::string_view body);
Result<UpsertReply> read_upsert_reply(std::string_view body);

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_RECORDS_H_
