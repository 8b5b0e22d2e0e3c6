#ifndef SHEAFLINE_PINECONE_VECTOR_RECORD_H_
#define SHEAFLINE_PINECONE_VECTOR_RECORD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_VECTOR_RECORD_H_
