/*
 * Checks the JSON written by write_vector_record and write_upsert_request. The members come in the
 * order id, values, sparse_values, metadata, and an absent optional is written as null. Metadata
 * is written in key order with strings escaped. Floats are written in the shortest decimal form
 * that reads back to the same float, and non-finite values are written as null.
 */
#include "pinecone/vector_record.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sheafline::pinecone {
namespace {

// Writes one record through a json::Writer into a new string, so each case sees only that record's
// JSON.
std::string record_json(const VectorRecord& record) {
  std::string out;
  json::Writer writer(out);
  write_vector_record(writer, record);
  return out;
}

TEST(VectorRecordTest, JsonForm) {
  struct Case {
    const char* name;
    VectorRecord record;
    std::string json;
  };
  const Case cases[] = {
      {"nothing optional", {"a", {}, std::nullopt, std::nullopt},
       R"({"id":"a","values":[],"sparse_values":null,"metadata":null})"},
      {"as the pipeline makes it", {"0f8fad5b-d9cb-469f-a165-70867728950e", {0.5f, -0.25f}, std::nullopt,
                                    std::map<std::string, std::string>{{"content", "text"}}},
       R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","values":[0.5,-0.25],"sparse_values":null,)"
       R"("metadata":{"content":"text"}})"},
      {"sparse values", {"b", {1.0f}, SparseValues{{0, 4294967295u}, {0.125f, 3.0f}}, std::nullopt},
       R"({"id":"b","values":[1],"sparse_values":{"indeces":[0,4294967295],"values":[0.125,3]},"metadata":null})"},
      {"metadata in key order, escaped",
       {"q\"\\", {}, std::nullopt,
        std::map<std::string, std::string>{{"zeta", "z"}, {"content", "say \"hi\" C:\\x\nnext\ttab\x01 caf\xC3\xA9"}}},
       "{\"id\":\"q\\\"\\\\\",\"values\":[],\"sparse_values\":null,\"metadata\":{\"content\":\"say \\\"hi\\\" "
       "C:\\\\x\\nnext\\ttab\\u0001 caf\xC3\xA9\",\"zeta\":\"z\"}}"},
      {"empty metadata", {"c", {}, std::nullopt, std::map<std::string, std::string>{}},
       R"({"id":"c","values":[],"sparse_values":null,"metadata":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_json(c.record), c.json);
  }
}

TEST(VectorRecordTest, FloatsInShortestFormThatReadsBack) {
  struct Case {
    float value;
    const char* written;  // "null": not a finite number
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e-45f, "1e-45"},                        // the smallest denormal
      {1.1754942e-38f, "1.1754942e-38"},        // the largest denormal
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-2.5e-7f, "-2.5e-07"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string json = record_json({"f", {c.value}, std::nullopt, std::nullopt});
    EXPECT_EQ(json, std::string(R"({"id":"f","values":[)") + c.written +
                        R"(],"sparse_values":null,"metadata":null})");
    if (std::isfinite(c.value)) {
      const float back = std::strtof(c.written, nullptr);
      EXPECT_EQ(std::signbit(back), std::signbit(c.value));
      EXPECT_EQ(back, c.value);
    }
  }
}

// An empty record list still writes "vectors":[], and the namespace is escaped like any other
// string.
TEST(VectorRecordTest, UpsertRequestBody) {
  EXPECT_EQ(write_upsert_request("", {}), R"({"namespace":"","vectors":[]})");
  const std::vector<VectorRecord> vectors = {
      {"a", {1.5f}, std::nullopt, std::map<std::string, std::string>{{"content", "one"}}},
      {"b", {}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(write_upsert_request("notes \"2\"", vectors),
            R"({"namespace":"notes \"2\"","vectors":[{"id":"a","values":[1.5],"sparse_values":null,)"
            R"("metadata":{"content":"one"}},{"id":"b","values":[],"sparse_values":null,"metadata":null}]})");
}

}  // namespace
}  // namespace sheafline::pinecone
