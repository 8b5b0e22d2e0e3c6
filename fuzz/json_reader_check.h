#ifndef SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
#define SHEAFLINE_FUZZ_JSON_READER_CHECK_H_

// What every strict reader of a service's reply must hold to, whatever the
// bytes. Each of the reader's two paths is checked on its own, against a
// judge that shares nothing with it:
// - what the reader takes is JSON by the judge (json_judge.h), and a value
//   passed over whole is taken exactly when the judge takes it, nesting
//   allowing;
// - when our own parser reads a body whole, nlohmann's parser alone reads it
//   too, with the same events, and both give the same values;
// - a failure's description is one line of plain ASCII with its place, so
//   that no byte of a reply (whose strings may be secrets) can reach it.
// A breach traps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "fuzz/json_judge.h"
#include "json/own_parser.h"
#include "json/reader.h"

namespace sheafline::fuzz {

inline bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Every event of a parse, with its value, as one text: it takes the events of
// nlohmann's SAX interface and of our own parser alike.
class EventLog {
 public:
  const std::string& events() const { return events_; }

  bool null() { return mark('n'); }
  bool boolean(bool value) { return mark(value ? 't' : 'f'); }
  bool number_integer(std::int64_t value) { return add('i', std::to_string(value)); }
  bool number_unsigned(std::uint64_t value) { return add('u', std::to_string(value)); }
  bool number_float(double, const std::string& text) { return add('d', text); }
  bool number_float_text(std::string_view text) { return add('d', text); }
  bool string(std::string& text) { return add('s', text); }
  bool binary(nlohmann::json::binary_t&) { return mark('b'); }
  bool key(std::string& text) { return add('k', text); }
  bool start_object(std::size_t) { return mark('{'); }
  bool end_object() { return mark('}'); }
  bool start_array(std::size_t) { return mark('['); }
  bool end_array() { return mark(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool mark(char tag) {
    events_ += tag;
    return true;
  }
  bool add(char tag, std::string_view text) {
    events_ += tag;
    events_ += std::to_string(text.size());
    events_ += ':';
    events_.append(text);
    return true;
  }

  std::string events_;
};

// Our own parser alone: whenever it reads a value to its end, nlohmann's
// parser reads the same events up to there. (What may follow the value is
// the judge's to say: nlohmann takes a NUL byte as the end of the text.)
inline void check_own_parser_events(std::string_view body) {
  EventLog own;
  if (json::detail::OwnParser<EventLog>(body, own).run() != json::detail::Parsed::kDone) return;
  EventLog reference;
  const bool parsed = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &reference,
                                                nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!parsed || own.events() != reference.events()) __builtin_trap();
}

// A body passed over whole is taken exactly when the judge takes it, unless
// it nests deeper than the reader allows.
inline void check_passed_over_as_judged(std::string_view body, const Judgement& judged) {
  const Status passed_over = json::read_value(body, json::kind_of<json::Ignored>(), nullptr);
  const bool taken = judged.value.has_value() && judged.depth <= json::kMaxDepth;
  if (passed_over.ok() != taken) __builtin_trap();
  if (!passed_over.ok() && judged.value && passed_over.error().description.find("recursion limit exceeded") != 0) {
    __builtin_trap();
  }
}

// `outcome` is the reader's outcome of `T` on `body`; `same` tells whether
// two values of `T` are the same, bit for bit. The judgement is returned for
// the checks of the reply's own values.
template <typename T, typename Same>
Judgement check_json_reader(std::string_view body, const Result<T>& outcome, Same same) {
  Judgement judged = judge_json(body);
  if (outcome.ok() && !judged.value) __builtin_trap();
  if (!outcome.ok()) {
    const std::string& description = outcome.error().description;
    if (!printable_ascii(description) || description.find(" at line ") == std::string::npos) __builtin_trap();
  }
  check_passed_over_as_judged(body, judged);
  check_own_parser_events(body);

  const Result<T> through_nlohmann = json::read_through_nlohmann<T>(body);
  if (outcome.ok() != through_nlohmann.ok()) __builtin_trap();
  if (outcome.ok() && !same(outcome.value(), through_nlohmann.value())) __builtin_trap();
  if (const std::optional<T> own = json::read_through_own_parser<T>(body)) {
    if (!through_nlohmann.ok() || !same(*own, through_nlohmann.value())) __builtin_trap();
  }
  return judged;
}

}  // namespace sheafline::fuzz

#endif  // SHEAFLINE_FUZZ_JSON_READER_CHECK_H_
