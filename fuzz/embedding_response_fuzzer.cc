// The embeddings reply reader on any bytes: it must never crash, and it holds
// to what json_reader_check.h asks of every strict reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_reader_check.h"
#include "openai/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  sheafline::fuzz::check_json_reader(body, sheafline::openai::read_embedding_response(body));
  return 0;
}
