#ifndef SHEAFLINE_PINECONE_VECTOR_RECORD_H_
#define SHEAFLINE_PINECONE_VECTOR_RECORD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace sheafline::pinecone {

// Sparse values of a record; Sheafline never sends any.
struct SparseValues {
  std::vector<std::uint32_t> indeces;  // the service's own spelling
  std::vector<float> values;
};

// One vector as it is upserted into an index.
struct VectorRecord {
  std::string id;
  std::vector<float> values;
  std::optional<SparseValues> sparse_values;
  // Ordered by key; every value is a text (the only kind that Sheafline
  // stores: the piece under "content").
  std::optional<std::map<std::string, std::string>> metadata;
};

// The record's JSON: "id", "values", "sparse_values", "metadata" in this
// order, no white space; each float in the shortest form that reads back as
// the same 32-bit float, a value that is not finite as null; an absent
// optional field as null, never left out.
void write_vector_record(json::Writer& writer, const VectorRecord& record);

// The body of an upsert: {"namespace":...,"vectors":[...]}, the namespace
// always present (the empty text as ""), the records in their order.
std::string write_upsert_request(std::string_view name_space, const std::vector<VectorRecord>& vectors);

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_VECTOR_RECORD_H_
