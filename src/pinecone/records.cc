/*
 * Describes each Pinecone reply type to the json reader and wraps json::read into one reader per
 * reply. Each json_kind overload builds its description once, in a function-local static that C++
 * initializes thread-safely on first call, and returns a reference to it. The Metric, IndexState,
 * Database and State overloads cover the member types of the nested records. The read_ functions
 * are the Reader arguments that read_outcome and describe_refusal call.
 */
#include "pinecone/records.h"

namespace sheafline::pinecone {
const json::Kind& json_kind(json::Tag<Metric>) {
  // Maps the service's texts to Metric values. The text "dotproduct" is written as one word,
  // unlike the enumerator.
  static const json::Enum<Metric> kind{{"euclidean", Metric::kEuclidean},
                                       {"cosine", Metric::kCosine},
                                       {"dotproduct", Metric::kDotProduct}};
  return kind;
}

const json::Kind& json_kind(json::Tag<IndexState>) {
  // States are matched with the service's capitalization, so "ScalingUp" gives
  // IndexState::kScalingUp.
  static const json::Enum<IndexState> kind{
      {"Initializing", IndexState::kInitializing},
      {"ScalingUp", IndexState::kScalingUp},
      {"ScalingDown", IndexState::kScalingDown},
      {"Terminating", IndexState::kTerminating},
      {"Ready", IndexState::kReady},
      {"InitializationFailed", IndexState::kInitializationFailed}};
  return kind;
}

const json::Kind& json_kind(json::Tag<AccountInfo>) {
  static const json::Record kind = json::record<AccountInfo>(
      "AccountInfo", {json::field("project_name", &AccountInfo::project_name),
                      json::field("user_label", &AccountInfo::user_label),
                      json::field("user_name", &AccountInfo::user_name)});
  return kind;
}

const json::Kind& json_kind(json::Tag<IndexDescription::Database>) {
  using Database = IndexDescription::Database;
  static const json::Record kind = json::record<Database>(
      "Database", {json::field("name", &Database::name),
                   json::field("dimension", &Database::dimension),
                   json::field("metric", &Database::metric),
                   json::field("replicas", &Database::replicas),
                   json::field("shards", &Database::shards),
                   json::field("pods", &Database::pods),
                   json::field("pod_type", &Database::pod_type)});
  return kind;
}

const json::Kind& json_kind(json::Tag<IndexDescription::State>) {
  using State = IndexDescription::State;
  static const json::Record kind = json::record<State>(
      "IndexStatus", {json::field("waiting", &State::waiting),
                      json::field("crashed", &State::crashed),
                      json::field("host", &State::host),
                      json::field("port", &State::port),
                      json::field("state", &State::state),
                      json::field("ready", &State::ready)});
  return kind;
}

const json::Kind& json_kind(json::Tag<IndexDescription>) {
  static const json::Record kind = json::record<IndexDescription>(
      "IndexDescription", {json::field("database", &IndexDescription::database),
                           json::field("status", &IndexDescription::status)});
  return kind;
}

const json::Kind& json_kind(json::Tag<ServiceError>) {
  static const json::Record kind = json::record<ServiceError>(
      "ErrorRecord", {json::field("code", &ServiceError::code),
                      json::field("message", &ServiceError::message),
                      json::field("details", &ServiceError::details)});
  return kind;
}

const json::Kind& json_kind(json::Tag<UpsertReply>) {
  static const json::Record kind = json::record<UpsertReply>(
      "UpsertResponse", {json::field("upsertedCount", &UpsertReply::upserted_count)});
  return kind;
}

// Each reader takes the body as given. read_outcome calls these readers only for status 200,
// except read_service_error, which describe_refusal calls for every other status.
Result<AccountInfo> read_account_info(std::string_view body) { return json::read<AccountInfo>(body); }

Result<IndexDescription> read_index_description(std::string_view body) {
  return json::read<IndexDescription>(body);
}

Result<ServiceError> read_service_error(std::string_view body) {
  return json::read<ServiceError>(body);
}

Result<UpsertReply> read_upsert_reply(std::string_view body) { return json::read<UpsertReply>(body); }

}  // namespace sheafline::pinecone
