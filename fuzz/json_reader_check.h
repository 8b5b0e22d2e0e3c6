#ifndef SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
#define SHEAFLINE_FUZZ_JSON_READER_CHECK_H_

// What every strict reader of a service's reply must hold to, whatever the
// bytes: what it takes is JSON by any reader's measure, and a failure's
// description is one line of plain ASCII with its place, so that no byte of a
// reply (whose strings may be secrets) can reach it. A breach traps.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace sheafline::fuzz {

inline bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// JSON by nlohmann's measure, but for numbers past a double's range: JSON
// allows them (a value passed over may hold one), nlohmann refuses them.
inline bool is_json(std::string_view body) {
  try {
    (void)nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::out_of_range& error) {
    return error.id == 406;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

template <typename T>
void check_json_reader(std::string_view body, const Result<T>& outcome) {
  if (outcome.ok()) {
    if (!is_json(body)) __builtin_trap();
    return;
  }
  const std::string& description = outcome.error().description;
  if (!printable_ascii(description) || description.find(" at line ") == std::string::npos) __builtin_trap();
}

}  // namespace sheafline::fuzz

#endif  // SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
