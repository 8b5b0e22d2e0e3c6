// The account service's reply reader on any bytes: it must never crash, and
// a failure's description must stay one line of plain ASCII with its place,
// so that no byte of a reply (whose strings are secrets) can reach it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/user.h"

namespace {

bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// JSON by nlohmann's measure, but for numbers past a double's range: JSON
// allows them (a value passed over may hold one), nlohmann refuses them.
bool is_json(std::string_view body) {
  try {
    (void)nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::out_of_range& error) {
    return error.id == 406;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  sheafline::Result<sheafline::User> user = sheafline::read_user(body);
  if (user.ok()) {
    // The reader is strict: what it takes is JSON by any reader's measure.
    if (!is_json(body)) __builtin_trap();
  } else {
    const std::string& description = user.error().description;
    if (!printable_ascii(description) || description.find(" at line ") == std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
