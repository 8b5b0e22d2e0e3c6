#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "json/own_parser.h"
#include "json/refused_tokens.h"

namespace sheafline::json {
namespace {

// A double in its shortest round-trip digits, laid out the way the serde
// family prints floats in messages: "1.0", "100.0", "0.001", "1e300",
// "1.5e-7".
std::string float_text(double value) {
  std::string plain = fmt::format("{}", value);  // shortest digits, fmt's own layout
  std::string sign;
  std::string_view rest = plain;
  if (!rest.empty() && rest.front() == '-') {
    sign = "-";
    rest.remove_prefix(1);
  }
  int exponent = 0;
  if (std::size_t e = rest.find('e'); e != std::string_view::npos) {
    exponent = std::stoi(std::string(rest.substr(e + 1)));
    rest = rest.substr(0, e);
  }
  std::string digits;
  int point = 0;  // value = 0.digits * 10^point
  if (std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    digits = std::string(rest.substr(0, dot)) + std::string(rest.substr(dot + 1));
    point = static_cast<int>(dot);
  } else {
    digits = std::string(rest);
    point = static_cast<int>(rest.size());
  }
  point += exponent;
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return sign + "0.0";
  digits.erase(0, lead);
  point -= static_cast<int>(lead);
  digits.erase(digits.find_last_not_of('0') + 1);

  const int length = static_cast<int>(digits.size());
  if (length <= point && point <= 16) {
    return sign + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  }
  if (0 < point && point <= 16) {
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  if (-5 < point && point <= 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return sign + mantissa + "e" + std::to_string(point - 1);
}

// The double nearest to a JSON number's text, or nothing when the text is
// not one number whole: never the value of a part of it. The refused tokens
// never get here, so a number out of a double's range is one too small: zero.
std::optional<double> number_value(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) value = text.starts_with('-') ? -0.0 : 0.0;
  return value;
}

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::kNull:
      return "null";
    case Scalar::Type::kBoolean:
      return fmt::format("boolean `{}`", value.boolean);
    case Scalar::Type::kUnsigned:
      return fmt::format("integer `{}`", value.unsigned_value);
    case Scalar::Type::kSigned:
      return fmt::format("integer `{}`", value.signed_value);
    case Scalar::Type::kFloat: {
      const std::optional<double> number = number_value(value.number_text);
      return number ? fmt::format("floating point `{}`", float_text(*number)) : "floating point";
    }
    case Scalar::Type::kString:
      return "string";  // never the text: it may be a secret
  }
  return {};
}

class TextKind final : public Kind {
 public:
  std::string expected() const override { return "a string"; }
  std::string read_scalar(void* target, Scalar& value) const override {
    if (value.type != Scalar::Type::kString) return invalid_type(value, *this);
    *static_cast<std::string*>(target) = std::move(*value.text);
    return {};
  }
};

// An integer type: only JSON integers, in range.
template <typename I>
class IntegerKind final : public Kind {
 public:
  explicit IntegerKind(const char* name) : name_(name) {}
  std::string expected() const override { return name_; }
  std::string read_scalar(void* target, Scalar& value) const override {
    constexpr auto kMax = std::numeric_limits<I>::max();
    constexpr auto kMin = std::numeric_limits<I>::min();
    if (value.type == Scalar::Type::kUnsigned) {
      if (value.unsigned_value > static_cast<std::uint64_t>(kMax)) return invalid_value(value, *this);
      *static_cast<I*>(target) = static_cast<I>(value.unsigned_value);
      return {};
    }
    if (value.type == Scalar::Type::kSigned) {
      if constexpr (std::is_unsigned_v<I>) {
        return invalid_value(value, *this);
      } else {
        if (value.signed_value < static_cast<std::int64_t>(kMin)) return invalid_value(value, *this);
        *static_cast<I*>(target) = static_cast<I>(value.signed_value);
        return {};
      }
    }
    return invalid_type(value, *this);
  }

 private:
  const char* name_;
};

class BoolKind final : public Kind {
 public:
  std::string expected() const override { return "a boolean"; }
  std::string read_scalar(void* target, Scalar& value) const override {
    if (value.type != Scalar::Type::kBoolean) return invalid_type(value, *this);
    *static_cast<bool*>(target) = value.boolean;
    return {};
  }
};

// The nearest float, as the hardware's conversion rounds, without the
// undefined behaviour of converting a double beyond the float range.
float to_float(double value) {
  // FLT_MAX plus half of its last place: from here on the nearest is infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// The float nearest to a JSON number's text, read straight from it: a
// double in between would round twice. Beyond the float range: infinity,
// or zero. Nothing when the text is not one number whole.
std::optional<float> read_float(std::string_view text) {
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const std::optional<double> wide = number_value(text);
    if (!wide) return std::nullopt;
    value = to_float(*wide);
  }
  return value;
}

// Any JSON number.
class FloatKind final : public Kind {
 public:
  std::string expected() const override { return "f32"; }
  std::string read_scalar(void* target, Scalar& value) const override {
    float& out = *static_cast<float*>(target);
    switch (value.type) {
      case Scalar::Type::kUnsigned:
        out = static_cast<float>(value.unsigned_value);
        return {};
      case Scalar::Type::kSigned:
        out = static_cast<float>(value.signed_value);
        return {};
      case Scalar::Type::kFloat: {
        const std::optional<float> number = read_float(value.number_text);
        if (!number) return "invalid number";
        out = *number;
        return {};
      }
      default:
        return invalid_type(value, *this);
    }
  }
};

// RawValue and Ignored take every value; the reader treats them itself.
class AnyKind final : public Kind {
 public:
  std::string expected() const override { return "any value"; }
};

const AnyKind& raw_kind() {
  static const AnyKind kind;
  return kind;
}

const AnyKind& ignored_kind() {
  static const AnyKind kind;
  return kind;
}

// A failure and the number of bytes read when it struck.
struct Failure {
  std::string message;
  std::size_t consumed = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

std::size_t decimal_length(std::uint64_t value) {
  std::size_t length = 1;
  while (value >= 10) {
    value /= 10;
    ++length;
  }
  return length;
}

bool passed_over(const Slot& slot) {
  return slot.kind == nullptr || slot.kind == &raw_kind() || slot.kind == &ignored_kind();
}

// Takes nlohmann's events and fills the target as they come. The parser
// knows no byte offsets of values, so the handler keeps `cursor_`, the end of
// the last token that it saw; between two events the parser only passes
// white space and at most one separator. After a syntax error the handler
// reads the text again from `cursor_` to name the fault as the serde family
// does (nlohmann's own wording differs, and quotes the input). The parser may
// read a patched copy of `body` (see refused_tokens.h): `patched` lists the
// tokens that differ, which only a value passed over may hold.
class Handler {
 public:
  Handler(std::string_view body, const std::vector<std::size_t>& patched, Slot top)
      : body_(body), patched_(patched), top_(top) {}

  bool null() {
    Scalar value;
    const std::size_t start = value_start();
    return scalar(value, start, start + 4);
  }
  bool boolean(bool b) {
    Scalar value;
    value.type = Scalar::Type::kBoolean;
    value.boolean = b;
    const std::size_t start = value_start();
    return scalar(value, start, start + (b ? 4 : 5));
  }
  bool number_integer(std::int64_t number) {
    Scalar value;
    const std::size_t start = value_start();
    if (number == 0) {  // only "-0" arrives here: the serde family reads it as a float
      value.type = Scalar::Type::kFloat;
      value.number_text = body_.substr(start, 2);
      return scalar(value, start, start + 2, leading_zero(start + 2));
    }
    value.type = Scalar::Type::kSigned;
    value.signed_value = number;
    return scalar(value, start,
                  start + 1 + decimal_length(0 - static_cast<std::uint64_t>(number)));
  }
  bool number_unsigned(std::uint64_t number) {
    Scalar value;
    value.type = Scalar::Type::kUnsigned;
    value.unsigned_value = number;
    const std::size_t start = value_start();
    return scalar(value, start, start + decimal_length(number),
                  number == 0 ? leading_zero(start + 1) : Fault::kNone);
  }
  bool number_float(double, const std::string& text) { return number_float_text(text); }
  // A float whose text is the next value; only its length is read, since a
  // patched body may stand behind it.
  bool number_float_text(std::string_view text) {
    const std::size_t length = text.size();
    Scalar value;
    value.type = Scalar::Type::kFloat;
    const std::size_t start = value_start();
    value.number_text = body_.substr(start, length);
    return scalar(value, start, start + length, refused_at(start, start + length));
  }
  bool string(std::string& text) {
    Scalar value;
    value.type = Scalar::Type::kString;
    value.text = &text;
    const std::size_t start = value_start();
    const std::size_t end = string_end(start);
    return scalar(value, start, end, refused_at(start, end));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not in JSON text

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    const std::size_t start = value_start();
    const std::size_t end = string_end(start);
    Frame& frame = frames_.back();
    if (refused_at(start, end) == Fault::kRefused && frame.kind != nullptr) {
      failure_ = string_failure(start, /*lenient=*/false);
      return false;
    }
    ++frame.progress.count;
    frame.pending = {};
    if (frame.kind != nullptr) {
      std::string message = frame.kind->member(frame.target, key, frame.progress, frame.pending);
      // The serde family looks for the colon before it reports.
      if (!message.empty()) return fail(std::move(message), skip_space(end));
    }
    frame.phase = Phase::kAfterKey;
    cursor_ = end;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failure_ = describe_syntax_error();
    return false;
  }

  // After the parser has ended: the failure, or none.
  std::optional<Failure> finish(bool parsed) {
    if (!parsed) {
      if (!failure_) failure_ = Failure{"invalid JSON", cursor_};  // not expected to happen
      return failure_;
    }
    const std::size_t rest = skip_space(cursor_);
    if (rest < body_.size()) return Failure{"trailing characters", rest + 1};
    return std::nullopt;
  }

 private:
  enum class Phase { kOpened, kAfterKey, kAfterValue };
  // kRefused: a token that only a value passed over may hold.
  enum class Fault { kNone, kLeadingZero, kRefused };

  struct Frame {
    bool object = false;
    const Kind* kind = nullptr;  // null: the value is passed over (or kept whole)
    void* target = nullptr;
    Progress progress;
    Phase phase = Phase::kOpened;
    Slot pending;                     // objects: where the current member's value goes
    RawValue* keep = nullptr;         // set on the outermost frame of a RawValue
    std::size_t keep_start = 0;
  };

  bool at_end(std::size_t p) const { return p >= body_.size(); }

  std::size_t skip_space(std::size_t p) const {
    while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t' || body_[p] == '\n' ||
                                body_[p] == '\r')) {
      ++p;
    }
    return p;
  }

  // The first byte of the value (or key) whose event has just come.
  std::size_t value_start() const {
    std::size_t p = skip_space(cursor_);
    if (p < body_.size() && (body_[p] == ',' || body_[p] == ':')) p = skip_space(p + 1);
    return p;
  }

  // One past the closing quote of the well-formed string that opens at `start`.
  std::size_t string_end(std::size_t start) const {
    std::size_t p = start + 1;
    while (body_[p] != '"') p += body_[p] == '\\' ? 2 : 1;
    return p + 1;
  }

  bool fail(std::string message, std::size_t consumed) {
    failure_ = Failure{std::move(message), consumed};
    return false;
  }

  // Where the next value goes, or false when the array that it stands in
  // takes no more (the serde family calls what follows trailing characters).
  bool next_slot(Slot& slot) {
    if (frames_.empty()) {
      slot = top_;
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.object) {
      slot = frame.pending;
      return true;
    }
    if (frame.kind == nullptr) {
      slot = {};
    } else if (frame.kind->full(frame.progress)) {
      failure_ = record_end_failure(skip_space(cursor_));
      return false;
    } else {
      slot = frame.kind->element(frame.target, frame.progress);
    }
    ++frame.progress.count;
    return true;
  }

  void value_done(std::size_t end) {
    cursor_ = end;
    if (!frames_.empty()) frames_.back().phase = Phase::kAfterValue;
  }

  // "01" arrives as the number 0 and then the number 1; it is one bad number.
  Fault leading_zero(std::size_t p) const {
    return !at_end(p) && is_digit(body_[p]) ? Fault::kLeadingZero : Fault::kNone;
  }

  // Whether a patched token stands in the value at [start, end): one that
  // begins inside it, not only at its first byte, so that a patch that ran
  // into its neighbour can never pass as a value. Values come in order.
  Fault refused_at(std::size_t start, std::size_t end) {
    while (next_patched_ < patched_.size() && patched_[next_patched_] < start) ++next_patched_;
    const bool refused = next_patched_ < patched_.size() && patched_[next_patched_] < end;
    return refused ? Fault::kRefused : Fault::kNone;
  }

  // A scalar that stands at [start, end) of the body.
  bool scalar(Scalar& value, std::size_t start, std::size_t end, Fault fault = Fault::kNone) {
    Slot slot;
    if (!next_slot(slot)) return false;
    if (fault == Fault::kLeadingZero) return fail("invalid number", end + 1);
    if (fault == Fault::kRefused && !passed_over(slot)) {
      failure_ = value.type == Scalar::Type::kString ? string_failure(start, /*lenient=*/false)
                                                     : number_failure(start);
      return false;
    }
    if (slot.kind == &raw_kind()) {
      static_cast<RawValue*>(slot.target)->text.assign(body_.substr(start, end - start));
    } else if (!passed_over(slot)) {
      std::string message = slot.kind->read_scalar(slot.target, value);
      if (!message.empty()) return fail(std::move(message), end);
    }
    value_done(end);
    return true;
  }

  bool open(bool object) {
    const std::size_t start = value_start();
    Slot slot;
    if (!next_slot(slot)) return false;
    if (frames_.size() >= kMaxDepth) return fail("recursion limit exceeded", start + 1);
    Frame frame;
    frame.object = object;
    if (slot.kind == &raw_kind()) {
      frame.keep = static_cast<RawValue*>(slot.target);
      frame.keep_start = start;
    } else if (slot.kind != nullptr && slot.kind != &ignored_kind()) {
      Slot container;
      if (!slot.kind->open(slot.target, object, container)) {
        return fail(fmt::format("invalid type: {}, expected {}", object ? "map" : "sequence",
                                slot.kind->expected()),
                    start);
      }
      frame.kind = container.kind;
      frame.target = container.target;
    }
    frames_.push_back(frame);
    cursor_ = start + 1;
    return true;
  }

  bool close() {
    const std::size_t end = skip_space(cursor_) + 1;
    Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.keep != nullptr) {
      frame.keep->text.assign(body_.substr(frame.keep_start, end - frame.keep_start));
    } else if (frame.kind != nullptr) {
      std::string message = frame.kind->close(frame.target, frame.object, frame.progress);
      if (!message.empty()) return fail(std::move(message), end);
    }
    value_done(end);
    return true;
  }

  // After the last element of a record in array form, at `p`.
  Failure record_end_failure(std::size_t p) const {
    if (at_end(p)) return {"EOF while parsing a list", body_.size()};
    if (body_[p] == ',') {
      const std::size_t q = skip_space(p + 1);
      if (!at_end(q) && body_[q] == ']') return {"trailing comma", q + 1};
      return {"trailing characters", std::min(q + 1, body_.size())};
    }
    return {"trailing characters", p + 1};
  }

  // Whether the next element of the array `frame` is passed over. It may
  // add the element to the target, which a failed reading leaves unused.
  static bool next_element_passed_over(const Frame& frame) {
    return frame.kind == nullptr || passed_over(frame.kind->element(frame.target, frame.progress));
  }

  Failure describe_syntax_error() const {
    const std::size_t p = skip_space(cursor_);
    if (frames_.empty()) return value_failure(p, passed_over(top_));
    const Frame& frame = frames_.back();
    if (!frame.object) {
      if (frame.kind != nullptr && frame.kind->full(frame.progress)) return record_end_failure(p);
      if (at_end(p)) return {"EOF while parsing a list", body_.size()};
      if (frame.phase == Phase::kOpened) return value_failure(p, next_element_passed_over(frame));
      if (body_[p] != ',') return {"expected `,` or `]`", p + 1};
      const std::size_t q = skip_space(p + 1);
      if (!at_end(q) && body_[q] == ']') return {"trailing comma", q + 1};
      return value_failure(q, next_element_passed_over(frame));
    }
    const bool keys_passed_over = frame.kind == nullptr;
    if (at_end(p)) return {"EOF while parsing an object", body_.size()};
    switch (frame.phase) {
      case Phase::kOpened:
        return key_failure(p, keys_passed_over);
      case Phase::kAfterKey:
        if (body_[p] != ':') return {"expected `:`", p + 1};
        return value_failure(skip_space(p + 1), passed_over(frame.pending));
      case Phase::kAfterValue:
        break;
    }
    if (body_[p] != ',') return {"expected `,` or `}`", p + 1};
    const std::size_t q = skip_space(p + 1);
    if (at_end(q)) return {"EOF while parsing a value", body_.size()};
    if (body_[q] == '}') return {"trailing comma", q + 1};
    return key_failure(q, keys_passed_over);
  }

  // `lenient`: the key or value is passed over, so any escape of four hex
  // digits is well-formed.
  Failure key_failure(std::size_t p, bool lenient) const {
    if (body_[p] == '"') return string_failure(p, lenient);
    return {"key must be a string", p + 1};
  }

  // At `p` a value must begin.
  Failure value_failure(std::size_t p, bool lenient) const {
    if (at_end(p)) return {"EOF while parsing a value", body_.size()};
    switch (body_[p]) {
      case '"':
        return string_failure(p, lenient);
      case 't':
        return literal_failure(p, "true");
      case 'f':
        return literal_failure(p, "false");
      case 'n':
        return literal_failure(p, "null");
      default:
        break;
    }
    if (body_[p] == '-' || is_digit(body_[p])) return number_failure(p);
    return {"expected value", p + 1};
  }

  Failure literal_failure(std::size_t p, std::string_view word) const {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end(p + i)) return {"EOF while parsing a value", body_.size()};
      if (body_[p + i] != word[i]) return {"expected ident", p + i + 1};
    }
    return {"invalid JSON", p + word.size()};  // not expected: the literal is whole
  }

  Failure number_failure(std::size_t p) const {
    Failure eof{"EOF while parsing a value", body_.size()};
    if (body_[p] == '-') {
      ++p;
      if (at_end(p)) return eof;
      if (!is_digit(body_[p])) return {"invalid number", p + 1};
    }
    if (body_[p] == '0') {
      ++p;
      if (!at_end(p) && is_digit(body_[p])) return {"invalid number", p + 1};
    } else {
      while (!at_end(p) && is_digit(body_[p])) ++p;
    }
    if (!at_end(p) && body_[p] == '.') {
      ++p;
      if (at_end(p)) return eof;
      if (!is_digit(body_[p])) return {"invalid number", p + 1};
      while (!at_end(p) && is_digit(body_[p])) ++p;
    }
    if (!at_end(p) && (body_[p] == 'e' || body_[p] == 'E')) {
      ++p;
      if (!at_end(p) && (body_[p] == '+' || body_[p] == '-')) ++p;
      if (at_end(p)) return eof;
      if (!is_digit(body_[p])) return {"invalid number", p + 1};
      while (!at_end(p) && is_digit(body_[p])) ++p;
    }
    return {"number out of range", p};  // well-formed: its magnitude is the fault
  }

  Failure string_failure(std::size_t start, bool lenient) const {
    Failure eof{"EOF while parsing a string", body_.size()};
    // Reads four hex digits at `q`: their value, or the failure.
    auto hex4 = [&](std::size_t q, unsigned& value) -> std::optional<Failure> {
      if (q + 4 > body_.size()) return eof;
      value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        if (!is_hex(body_[q + i])) return Failure{"invalid escape", q + i + 1};
        value = value * 16 + hex_value(body_[q + i]);
      }
      return std::nullopt;
    };
    std::size_t q = start + 1;
    while (true) {
      if (at_end(q)) return eof;
      const char c = body_[q];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", q + 1};
      }
      if (c != '\\') {
        ++q;
        continue;
      }
      if (at_end(q + 1)) return eof;
      const char e = body_[q + 1];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return {"invalid escape", q + 2};
        }
        q += 2;
        continue;
      }
      unsigned unit = 0;
      if (auto f = hex4(q + 2, unit)) return *f;
      q += 6;
      if (lenient) continue;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return {"lone leading surrogate in hex escape", q};
      if (unit < 0xD800 || unit > 0xDBFF) continue;
      if (at_end(q)) return eof;
      if (body_[q] != '\\') return {"unexpected end of hex escape", q + 1};
      if (at_end(q + 1)) return eof;
      if (body_[q + 1] != 'u') return {"unexpected end of hex escape", q + 2};
      if (auto f = hex4(q + 2, unit)) return *f;
      q += 6;
      if (unit < 0xDC00 || unit > 0xDFFF) return {"lone leading surrogate in hex escape", q};
    }
    if (!is_valid_utf8(body_.substr(start + 1, q - start - 1))) {
      return {"invalid unicode code point", q + 1};
    }
    return {"invalid JSON", q + 1};  // not expected: the string is well-formed
  }

  std::string_view body_;
  const std::vector<std::size_t>& patched_;
  std::size_t next_patched_ = 0;
  Slot top_;
  std::vector<Frame> frames_;
  std::size_t cursor_ = 0;
  std::optional<Failure> failure_;
};

std::string place(std::string_view body, std::size_t consumed) {
  const std::string_view read = body.substr(0, consumed);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, read.size() - line_start);
}

}  // namespace

std::string invalid_type(const Scalar& found, const Kind& expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected.expected());
}

std::string invalid_value(const Scalar& found, const Kind& expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected.expected());
}

std::string Kind::read_scalar(void*, Scalar& value) const { return invalid_type(value, *this); }

bool Kind::open(void*, bool, Slot&) const { return false; }

std::string Kind::member(void*, std::string_view, Progress&, Slot&) const { return {}; }

bool Kind::full(const Progress&) const { return false; }

Slot Kind::element(void*, const Progress&) const { return {}; }

std::string Kind::close(void*, bool, const Progress&) const { return {}; }

const Kind& KindOf<std::string>::get() {
  static const TextKind kind;
  return kind;
}

const Kind& KindOf<std::uint32_t>::get() {
  static const IntegerKind<std::uint32_t> kind("u32");
  return kind;
}

const Kind& KindOf<std::int32_t>::get() {
  static const IntegerKind<std::int32_t> kind("i32");
  return kind;
}

const Kind& KindOf<std::uint64_t>::get() {
  static const IntegerKind<std::uint64_t> kind("u64");
  return kind;
}

const Kind& KindOf<std::int64_t>::get() {
  static const IntegerKind<std::int64_t> kind("i64");
  return kind;
}

const Kind& KindOf<bool>::get() {
  static const BoolKind kind;
  return kind;
}

const Kind& KindOf<float>::get() {
  static const FloatKind kind;
  return kind;
}

const Kind& KindOf<RawValue>::get() { return raw_kind(); }

const Kind& KindOf<Ignored>::get() { return ignored_kind(); }

Record::Record(std::string_view name, std::vector<FieldSpec> fields, Forms forms)
    : name_(name), fields_(std::move(fields)), forms_(forms) {
  if (fields_.size() > 64) throw std::logic_error("json::Record: more than 64 fields");
}

std::string Record::expected() const { return "struct " + name_; }

bool Record::open(void* target, bool object, Slot& container) const {
  if (!object && forms_ != Forms::kObjectOrArray) return false;
  container = {this, target};
  return true;
}

std::string Record::member(void* target, std::string_view key, Progress& progress,
                           Slot& slot) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name != key) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((progress.seen & bit) != 0) return fmt::format("duplicate field `{}`", fields_[i].name);
    progress.seen |= bit;
    slot = {fields_[i].kind, fields_[i].locate(target)};
    return {};
  }
  return {};  // not a field: passed over
}

bool Record::full(const Progress& progress) const { return progress.count >= fields_.size(); }

Slot Record::element(void* target, const Progress& progress) const {
  const FieldSpec& f = fields_[progress.count];
  return {f.kind, f.locate(target)};
}

std::string Record::close(void*, bool object, const Progress& progress) const {
  if (object) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const bool met = (progress.seen & (std::uint64_t{1} << i)) != 0;
      if (!met && !fields_[i].kind->optional()) {
        return fmt::format("missing field `{}`", fields_[i].name);
      }
    }
    return {};
  }
  if (progress.count < fields_.size()) {
    return fmt::format("invalid length {}, expected struct {} with {} element{}", progress.count,
                       name_, fields_.size(), fields_.size() == 1 ? "" : "s");
  }
  return {};
}

namespace {

// nlohmann passes over a byte-order mark; a body must not start with one.
bool starts_with_mark(std::string_view body) { return !body.empty() && body.front() == '\xEF'; }

// Through nlohmann's parser, whose refusals the handler describes.
std::optional<Failure> read_through_nlohmann(std::string_view body, const Kind& kind, void* target) {
  if (starts_with_mark(body)) return Failure{"expected value", 1};
  const PatchedBody patched = patch_refused_tokens(body);
  const std::string_view parsed_text = patched.text.empty() ? body : patched.text;
  Handler handler(body, patched.tokens, Slot{&kind, target});
  const bool parsed = nlohmann::json::sax_parse(parsed_text.data(), parsed_text.data() + parsed_text.size(),
                                                &handler, nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  return handler.finish(parsed);
}

}  // namespace

bool detail::read_value_through_own_parser(std::string_view body, const Kind& kind, void* target) {
  if (starts_with_mark(body)) return false;
  static const std::vector<std::size_t> kNothingPatched;
  Handler handler(body, kNothingPatched, Slot{&kind, target});
  const detail::Parsed parsed = detail::OwnParser<Handler>(body, handler).run();
  return parsed != detail::Parsed::kGaveUp && !handler.finish(parsed == detail::Parsed::kDone);
}

Status detail::read_value_through_nlohmann(std::string_view body, const Kind& kind, void* target) {
  const std::optional<Failure> failure = read_through_nlohmann(body, kind, target);
  if (!failure) return {};
  return Error{failure->message + place(body, failure->consumed)};
}

Status read_value(std::string_view body, const Kind& kind, void* target, void (*clear)(void*)) {
  if (detail::read_value_through_own_parser(body, kind, target)) return {};
  // Whatever our parser did not read well is read again through nlohmann,
  // whose verdict and description stand: around a number that nlohmann
  // refuses, what follows a value reads otherwise than in our parser.
  if (clear != nullptr) clear(target);
  return detail::read_value_through_nlohmann(body, kind, target);
}

}  // namespace sheafline::json
