/*
 * Serializes vector records into the JSON body of an upsert. write_upsert_request first adds up an
 * upper bound on the output size from each record and reserves that much. It then streams the
 * namespace and every record through one json::Writer into the same string.
 */
#include "pinecone/vector_record.h"

namespace sheafline::pinecone {

void write_vector_record(json::Writer& writer, const VectorRecord& record) {
  writer.begin_object().key("id").string(record.id).key("values").float_array(record.values);
  writer.key("sparse_values");
  if (record.sparse_values) {
    writer.begin_object().key("indeces").begin_array();
    for (std::uint32_t index : record.sparse_values->indeces) writer.unsigned_integer(index);
    writer.end_array().key("values").float_array(record.sparse_values->values).end_object();
  } else {
    writer.null();
  }
  writer.key("metadata");
  if (record.metadata) {
    writer.begin_object();
    for (const auto& [key, value] : *record.metadata) writer.key(key).string(value);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.end_object();
}

namespace {

// At least the size of the record's JSON, with room for every separator.
std::size_t record_size_bound(const VectorRecord& record) {
  // Each float takes at most kMaxFloatSize characters plus one for its comma. The 11 per sparse
  // index covers a 32-bit value's at most 10 digits plus a comma.
  std::size_t size = 64 + json::string_size(record.id) + record.values.size() * (json::kMaxFloatSize + 1);
  if (record.sparse_values) {
    size += 48 + record.sparse_values->indeces.size() * 11 +
            record.sparse_values->values.size() * (json::kMaxFloatSize + 1);
  }
  if (record.metadata) {
    for (const auto& [key, value] : *record.metadata) size += json::string_size(key) + json::string_size(value) + 2;
  }
  return size;
}

}  // namespace

std::string write_upsert_request(std::string_view name_space, const std::vector<VectorRecord>& vectors) {
  std::size_t size = 48 + json::string_size(name_space);
  // The extra 1 per record allows for the comma between records in the vectors array.
  for (const VectorRecord& record : vectors) size += record_size_bound(record) + 1;
  std::string out;
  out.reserve(size);
  json::Writer writer(out);
  writer.begin_object().key("namespace").string(name_space).key("vectors").begin_array();
  for (const VectorRecord& record : vectors) write_vector_record(writer, record);
  writer.end_array().end_object();
  return out;
}

}  // namespace sheafline::pinecone
