#ifndef SHEAFLINE_JSON_OWN_PARSER_H_
#define SHEAFLINE_JSON_OWN_PARSER_H_

// The reader's own parser, internal to it: it reads a body straight from its
// buffer and gives the handler the very events, in the same order, that
// nlohmann's sax_parse (not strict) gives for the same body, without its
// lexer's copies and without converting a number that nobody reads. It gives
// up at the first thing that it does not take exactly as nlohmann does: any
// syntax error, a number near or past a double's range, a \u escape of a
// surrogate without its partner, a string that is not UTF-8. The reader
// reads such a body, and any body that fails here, again through nlohmann,
// whose failures it describes.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"

namespace sheafline::json::detail {

enum class Parsed {
  kDone,     // the value ended; what follows it is the handler's to judge
  kStopped,  // an event returned false
  kGaveUp,   // read the body through nlohmann instead
};

// Handler: nlohmann's SAX events, but a float comes as its text alone
// (number_float_text), a view of the body where the handler expects the next
// value.
template <typename Handler>
class OwnParser {
 public:
  OwnParser(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  Parsed run() {
    skip_space();
    for (;;) {
      if (Step step = value(); step != Step::kNext) {
        if (step == Step::kOpened) continue;
        return step == Step::kStopped ? Parsed::kStopped : Parsed::kGaveUp;
      }
      // After a value: separators and closers, until another value is due.
      for (;;) {
        if (open_.empty()) return Parsed::kDone;
        skip_space();
        if (at_end()) return Parsed::kGaveUp;
        const bool object = open_.back();
        const char c = text_[p_];
        if (c == ',') {
          ++p_;
          skip_space();
          if (object) {
            if (Step step = key(); step != Step::kNext) return as_parsed(step);
          }
          break;
        }
        if (c != (object ? '}' : ']')) return Parsed::kGaveUp;
        ++p_;
        open_.pop_back();
        if (!(object ? handler_.end_object() : handler_.end_array())) return Parsed::kStopped;
      }
    }
  }

 private:
  enum class Step {
    kNext,     // a value or key was read
    kOpened,   // an object or array opened, and its first value is due
    kStopped,
    kGaveUp,
  };

  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  // A float whose first digit stands at this power of ten or beyond may
  // overflow a double, which nlohmann refuses: the reader decides on it.
  static constexpr std::int64_t kSafePower = 300;

  static Parsed as_parsed(Step step) { return step == Step::kStopped ? Parsed::kStopped : Parsed::kGaveUp; }
  static Step event(bool go_on) { return go_on ? Step::kNext : Step::kStopped; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool at_end() const { return p_ >= text_.size(); }

  void skip_space() {
    while (p_ < text_.size()) {
      const char c = text_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  // A value at p_; an object or array only opens here.
  Step value() {
    if (at_end()) return Step::kGaveUp;
    switch (text_[p_]) {
      case '{':
        return open(true);
      case '[':
        return open(false);
      case '"': {
        if (!string_token(buffer_)) return Step::kGaveUp;
        return event(handler_.string(buffer_));
      }
      case 't':
        return literal("true") ? event(handler_.boolean(true)) : Step::kGaveUp;
      case 'f':
        return literal("false") ? event(handler_.boolean(false)) : Step::kGaveUp;
      case 'n':
        return literal("null") ? event(handler_.null()) : Step::kGaveUp;
      default:
        return number();
    }
  }

  Step open(bool object) {
    ++p_;
    if (!(object ? handler_.start_object(kUnknownSize) : handler_.start_array(kUnknownSize))) {
      return Step::kStopped;
    }
    skip_space();
    if (!at_end() && text_[p_] == (object ? '}' : ']')) {
      ++p_;
      return event(object ? handler_.end_object() : handler_.end_array());
    }
    open_.push_back(object);
    if (!object) return Step::kOpened;
    const Step step = key();
    return step == Step::kNext ? Step::kOpened : step;
  }

  // A member's key and its colon, at p_.
  Step key() {
    if (at_end() || text_[p_] != '"' || !string_token(buffer_)) return Step::kGaveUp;
    if (!handler_.key(buffer_)) return Step::kStopped;
    skip_space();
    if (at_end() || text_[p_] != ':') return Step::kGaveUp;
    ++p_;
    skip_space();
    return Step::kNext;
  }

  bool literal(std::string_view word) {
    if (text_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  Step number() {
    const std::size_t start = p_;
    const bool negative = text_[p_] == '-';
    if (negative) ++p_;
    if (at_end() || !is_digit(text_[p_])) return Step::kGaveUp;
    if (text_[p_] == '0') {
      ++p_;
      // nlohmann reads "01" as two numbers.
      if (!at_end() && is_digit(text_[p_])) return Step::kGaveUp;
    } else {
      while (!at_end() && is_digit(text_[p_])) ++p_;
    }
    const auto integer_digits = static_cast<std::int64_t>(p_ - start - (negative ? 1 : 0));
    bool integral = true;
    if (!at_end() && text_[p_] == '.') {
      ++p_;
      if (at_end() || !is_digit(text_[p_])) return Step::kGaveUp;
      while (!at_end() && is_digit(text_[p_])) ++p_;
      integral = false;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (text_[p_] == 'e' || text_[p_] == 'E')) {
      ++p_;
      bool negative_exponent = false;
      if (!at_end() && (text_[p_] == '+' || text_[p_] == '-')) negative_exponent = text_[p_++] == '-';
      if (at_end() || !is_digit(text_[p_])) return Step::kGaveUp;
      while (!at_end() && is_digit(text_[p_])) {
        if (exponent < kSafePower) exponent = exponent * 10 + (text_[p_] - '0');
        ++p_;
      }
      if (negative_exponent) exponent = -exponent;
      integral = false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + p_;
    if (integral) {
      // As nlohmann: 64-bit integers as such, longer ones as floats.
      if (negative) {
        std::int64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc()) return event(handler_.number_integer(number));
      } else {
        std::uint64_t number = 0;
        if (std::from_chars(first, last, number).ec == std::errc()) return event(handler_.number_unsigned(number));
      }
    }
    if (integer_digits + exponent > kSafePower) return Step::kGaveUp;
    return event(handler_.number_float_text(text_.substr(start, p_ - start)));
  }

  static int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The code unit of "\uXXXX" at `at`, or -1.
  long unit_at(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hex_digit(text_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  static void append_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The escape at `q` (a backslash) appended to `out`; the place after it,
  // or 0 when it is not one that this parser takes.
  std::size_t escape(std::size_t q, std::string& out) const {
    if (q + 1 >= text_.size()) return 0;
    switch (text_[q + 1]) {
      case '"': out.push_back('"'); return q + 2;
      case '\\': out.push_back('\\'); return q + 2;
      case '/': out.push_back('/'); return q + 2;
      case 'b': out.push_back('\b'); return q + 2;
      case 'f': out.push_back('\f'); return q + 2;
      case 'n': out.push_back('\n'); return q + 2;
      case 'r': out.push_back('\r'); return q + 2;
      case 't': out.push_back('\t'); return q + 2;
      case 'u': break;
      default: return 0;
    }
    const long unit = unit_at(q);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, static_cast<unsigned long>(unit));
      return q + 6;
    }
    const long partner = unit_at(q + 6);
    if (partner < 0xDC00 || partner > 0xDFFF) return 0;
    append_utf8(out, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                         (static_cast<unsigned long>(partner) - 0xDC00));
    return q + 12;
  }

  // The string at p_ (its opening quote), unescaped into `out`.
  bool string_token(std::string& out) {
    out.clear();
    std::size_t q = p_ + 1;
    std::size_t run = q;  // the start of the bytes not yet copied
    bool ascii = true;
    for (;;) {
      if (q >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[q]);
      if (c == '"') break;
      if (c == '\\') {
        out.append(text_.substr(run, q - run));
        q = escape(q, out);
        if (q == 0) return false;
        run = q;
        continue;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++q;
    }
    out.append(text_.substr(run, q - run));
    // An escape adds whole characters only, so the text is UTF-8 exactly
    // when each of its unescaped runs is.
    if (!ascii && !is_valid_utf8(out)) return false;
    p_ = q + 1;
    return true;
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t p_ = 0;
  std::vector<bool> open_;  // the open containers, innermost last: true for an object
  std::string buffer_;      // a string's or key's text; the handler may move it out
};

}  // namespace sheafline::json::detail

#endif  // SHEAFLINE_JSON_OWN_PARSER_H_
