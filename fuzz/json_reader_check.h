#ifndef SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
#define SHEAFLINE_FUZZ_JSON_READER_CHECK_H_

// What every strict reader of a service's reply must hold to, whatever the
// bytes: what it takes is JSON by any reader's measure, it reads as it would
// through nlohmann's parser alone, and a failure's description is one line
// of plain ASCII with its place, so that no byte of a reply (whose strings
// may be secrets) can reach it. A breach traps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/reader.h"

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

// nlohmann's tree with floats for numbers: its lexer reads each one with
// strtof, the float nearest to its text, as the reader does (a double in
// between would round twice). A number beyond the float range fails it.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                       std::uint64_t, float>;

// The body in FloatJson's tree, or null when it refuses the body.
inline std::optional<FloatJson> parse_with_floats(std::string_view body) {
  try {
    return FloatJson::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A number of FloatJson's tree as a float member reads it.
inline float as_float(const FloatJson& number) {
  if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
  return number.get<float>();
}

// Any body passed over whole reads alike through the reader's own parser
// and through nlohmann's alone: the same outcome, the same failure.
inline void check_parsers_agree(std::string_view body) {
  const Status own = json::read_value(body, json::kind_of<json::Ignored>(), nullptr);
  const Status through_nlohmann =
      json::detail::read_value_through_nlohmann(body, json::kind_of<json::Ignored>(), nullptr);
  if (own.ok() != through_nlohmann.ok()) __builtin_trap();
  if (!own.ok() && own.error().description != through_nlohmann.error().description) __builtin_trap();
}

template <typename T>
void check_json_reader(std::string_view body, const Result<T>& outcome) {
  check_parsers_agree(body);
  if (outcome.ok()) {
    if (!is_json(body)) __builtin_trap();
    return;
  }
  const std::string& description = outcome.error().description;
  if (!printable_ascii(description) || description.find(" at line ") == std::string::npos) __builtin_trap();
}

// As check_json_reader, and `T` read through nlohmann's parser alone gives
// the same outcome: the same failure, or values for which `same` holds.
template <typename T, typename Same>
void check_json_reader(std::string_view body, const Result<T>& outcome, Same same) {
  check_json_reader(body, outcome);
  const Result<T> through_nlohmann = json::read_through_nlohmann<T>(body);
  if (outcome.ok() != through_nlohmann.ok()) __builtin_trap();
  if (outcome.ok() && !same(outcome.value(), through_nlohmann.value())) __builtin_trap();
  if (!outcome.ok() && outcome.error().description != through_nlohmann.error().description) __builtin_trap();
}

}  // namespace sheafline::fuzz

#endif  // SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
