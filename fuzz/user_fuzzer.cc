// The account service's reply reader on any bytes: it must never crash, and
// it holds to what json_reader_check.h asks of every strict reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/user.h"
#include "fuzz/json_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  sheafline::fuzz::check_json_reader(body, sheafline::read_user(body));
  return 0;
}
