#include "json/refused_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "json/reader.h"

namespace sheafline::json {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  explicit Scanner(std::string_view body) : body_(body) {}

  PatchedBody run() {
    std::size_t p = 0;
    std::size_t depth = 0;
    while (p < body_.size()) {
      const char c = body_[p];
      std::optional<std::size_t> next;
      if (c == '"') {
        next = string_token(p);
      } else if (c == '-' || is_digit(c)) {
        next = number_token(p);
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) break;
        next = p + 1;
      } else {
        if ((c == ']' || c == '}') && depth > 0) --depth;
        next = p + 1;
      }
      if (!next) break;
      p = *next;
    }
    return std::move(patched_);
  }

 private:
  bool at_end(std::size_t p) const { return p >= body_.size(); }

  void patch(std::size_t token, std::size_t at, std::string_view replacement) {
    if (patched_.text.empty()) patched_.text.assign(body_);
    patched_.text.replace(at, replacement.size(), replacement);
    if (patched_.tokens.empty() || patched_.tokens.back() != token) {
      patched_.tokens.push_back(token);
    }
  }

  // The code unit of the escape "\uXXXX" at `p`, if one stands there whole.
  std::optional<unsigned> unicode_escape(std::size_t p) const {
    if (p + 6 > body_.size() || body_[p] != '\\' || body_[p + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
      const char h = body_[i];
      if (!is_hex(h)) return std::nullopt;
      const unsigned digit = is_digit(h) ? static_cast<unsigned>(h - '0')
                                         : static_cast<unsigned>((h | 0x20) - 'a' + 10);
      unit = unit * 16 + digit;
    }
    return unit;
  }

  static bool is_leading(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
  static bool is_trailing(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  // One past the string opening at `start`, or nothing when it is malformed.
  std::optional<std::size_t> string_token(std::size_t start) {
    std::size_t q = start + 1;
    while (true) {
      if (at_end(q)) return std::nullopt;
      const char c = body_[q];
      if (c == '"') return q + 1;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        ++q;
        continue;
      }
      if (at_end(q + 1)) return std::nullopt;
      if (body_[q + 1] != 'u') {
        if (std::string_view("\"\\/bfnrt").find(body_[q + 1]) == std::string_view::npos) {
          return std::nullopt;
        }
        q += 2;
        continue;
      }
      const std::optional<unsigned> unit = unicode_escape(q);
      if (!unit) return std::nullopt;
      if (is_leading(*unit)) {
        const std::optional<unsigned> partner = unicode_escape(q + 6);
        if (partner && is_trailing(*partner)) {
          q += 12;
          continue;
        }
        patch(start, q, kReplacementEscape);
      } else if (is_trailing(*unit)) {
        patch(start, q, kReplacementEscape);
      }
      q += 6;
    }
  }

  // One past the number starting at `start`, or nothing when it is malformed.
  std::optional<std::size_t> number_token(std::size_t start) {
    std::size_t p = start;
    if (body_[p] == '-') ++p;
    const std::size_t integer_start = p;
    if (at_end(p) || !is_digit(body_[p])) return std::nullopt;
    if (body_[p] == '0') {
      ++p;
    } else {
      while (!at_end(p) && is_digit(body_[p])) ++p;
    }
    const std::size_t integer_end = p;
    std::size_t fraction_end = p;
    if (!at_end(p) && body_[p] == '.') {
      ++p;
      if (at_end(p) || !is_digit(body_[p])) return std::nullopt;
      while (!at_end(p) && is_digit(body_[p])) ++p;
      fraction_end = p;
    }
    std::int64_t exponent = 0;
    const bool has_exponent = !at_end(p) && (body_[p] == 'e' || body_[p] == 'E');
    if (has_exponent) {
      ++p;
      bool negative = false;
      if (!at_end(p) && (body_[p] == '+' || body_[p] == '-')) negative = body_[p++] == '-';
      if (at_end(p) || !is_digit(body_[p])) return std::nullopt;
      constexpr std::int64_t kSaturated = std::int64_t{1} << 40;  // far beyond any double
      while (!at_end(p) && is_digit(body_[p])) {
        exponent = std::min(exponent * 10 + (body_[p] - '0'), kSaturated);
        ++p;
      }
      if (negative) exponent = -exponent;
    }
    if (overflows(start, p, integer_start, integer_end, fraction_end, exponent)) {
      patch(start, start, zero_of_same_shape(start, integer_start, p, has_exponent));
    }
    return p;
  }

  // A zero as long as the number in [start, end) that meets its neighbours
  // as the number did: the sign stays, so that "7-1e400" is still two
  // numbers, and an exponent stays last, so that "1e400e5" still ends at the
  // second "e". A number that overflows has at least five characters besides
  // its sign ("1e309").
  std::string zero_of_same_shape(std::size_t start, std::size_t unsigned_start, std::size_t end,
                                 bool has_exponent) const {
    std::string zero(body_.substr(start, unsigned_start - start));
    zero += has_exponent ? "0e" : "0.";
    zero.append(end - unsigned_start - 2, '0');
    return zero;
  }

  // True when the number in [start, end) is beyond the range of a double.
  bool overflows(std::size_t start, std::size_t end, std::size_t integer_start,
                 std::size_t integer_end, std::size_t fraction_end, std::int64_t exponent) const {
    // The power of ten of the first significant digit decides, but at 308.
    std::int64_t power = exponent + static_cast<std::int64_t>(integer_end - integer_start) - 1;
    std::size_t first = integer_start;
    while (first < fraction_end && (body_[first] == '0' || body_[first] == '.')) {
      if (body_[first] == '0') --power;
      ++first;
    }
    if (first == fraction_end) return false;  // zero
    if (power < 308) return false;
    if (power > 308) return true;
    const std::string text(body_.substr(start, end - start));
    return std::isinf(std::strtod(text.c_str(), nullptr));
  }

  std::string_view body_;
  PatchedBody patched_;
};

}  // namespace

PatchedBody patch_refused_tokens(std::string_view body) { return Scanner(body).run(); }

}  // namespace sheafline::json
