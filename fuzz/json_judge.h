#ifndef SHEAFLINE_FUZZ_JSON_JUDGE_H_
#define SHEAFLINE_FUZZ_JSON_JUDGE_H_

// A reading of JSON text that shares no code with the reader under test, to
// judge it by: the grammar of RFC 8259 as written, strings in UTF-8, any
// number that the grammar allows however large, any escape of four hex
// digits. Plain and slow on purpose; it keeps each number as its text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sheafline::fuzz {

struct JudgedValue {
  enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // A number as written; a string unescaped, a lone surrogate as U+FFFD.
  std::string text;
  bool lone_surrogate = false;  // strings: an escape of a surrogate without its partner
  std::vector<std::string> keys;       // objects, in order, unescaped
  std::vector<JudgedValue> elements;   // arrays; objects: the value of each key

  // The value of the first member named `key`, or null.
  const JudgedValue* member(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &elements[i];
    }
    return nullptr;
  }
};

struct Judgement {
  std::optional<JudgedValue> value;  // the body's value, when the body is JSON text
  std::size_t depth = 0;             // its deepest nesting, the outermost container as 1
};

namespace judge_detail {

// Deeper than this is not judged: the reader refuses it long before.
inline constexpr std::size_t kJudgedDepth = 512;

// RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF.
inline bool utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

inline void append_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Judge {
 public:
  explicit Judge(std::string_view text) : text_(text) {}

  Judgement run() {
    Judgement judgement;
    JudgedValue value;
    space();
    const bool whole = parse(value, 0) && (space(), p_ == text_.size());
    judgement.depth = deepest_;
    if (whole) judgement.value = std::move(value);
    return judgement;
  }

 private:
  bool more() const { return p_ < text_.size(); }
  char peek() const { return more() ? text_[p_] : '\0'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
  }

  bool word(std::string_view w) {
    if (text_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool parse(JudgedValue& out, std::size_t depth) {
    switch (peek()) {
      case '{':
      case '[':
        return container(out, depth + 1);
      case '"':
        out.type = JudgedValue::Type::kString;
        return string(out.text, out.lone_surrogate);
      case 't':
        out.type = JudgedValue::Type::kBoolean;
        out.boolean = true;
        return word("true");
      case 'f':
        out.type = JudgedValue::Type::kBoolean;
        return word("false");
      case 'n':
        return word("null");
      default:
        out.type = JudgedValue::Type::kNumber;
        return number(out.text);
    }
  }

  bool container(JudgedValue& out, std::size_t depth) {
    if (depth > deepest_) deepest_ = depth;
    if (depth > kJudgedDepth) return false;
    const bool object = peek() == '{';
    out.type = object ? JudgedValue::Type::kObject : JudgedValue::Type::kArray;
    const char close = object ? '}' : ']';
    ++p_;
    space();
    if (peek() == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (object) {
        std::string key;
        bool lone = false;
        if (peek() != '"' || !string(key, lone)) return false;
        out.keys.push_back(std::move(key));
        space();
        if (peek() != ':') return false;
        ++p_;
        space();
      }
      out.elements.emplace_back();
      if (!parse(out.elements.back(), depth)) return false;
      space();
      if (peek() == close) {
        ++p_;
        return true;
      }
      if (peek() != ',') return false;
      ++p_;
      space();
    }
  }

  bool digits() {
    if (!digit(peek())) return false;
    while (digit(peek())) ++p_;
    return true;
  }

  bool number(std::string& out) {
    const std::size_t start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return false;
    }
    out.assign(text_.substr(start, p_ - start));
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (p_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[p_++];
      unit <<= 4;
      if (digit(c)) {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return unit;
  }

  // After "\u" and its four digits `unit`: the code point, taking a
  // trailing surrogate's escape along when one follows a leading one.
  std::uint32_t code_point(std::uint32_t unit, bool& lone) {
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(p_, 2) == "\\u") {
      const std::size_t back = p_;
      p_ += 2;
      const std::optional<std::uint32_t> partner = hex4();
      if (partner && *partner >= 0xDC00 && *partner <= 0xDFFF) {
        return 0x10000 + ((unit - 0xD800) << 10) + (*partner - 0xDC00);
      }
      p_ = back;  // not a partner: an escape of its own
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      lone = true;
      return 0xFFFD;
    }
    return unit;
  }

  bool string(std::string& out, bool& lone) {
    ++p_;  // the opening quote
    std::size_t run = p_;  // the start of the bytes not yet copied
    for (;;) {
      if (!more()) return false;
      const char c = text_[p_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!utf8(text_.substr(run, p_ - run))) return false;
      out.append(text_.substr(run, p_ - run));
      ++p_;
      if (!more()) return false;
      const char e = text_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const std::optional<std::uint32_t> unit = hex4();
          if (!unit) return false;
          append_code_point(out, code_point(*unit, lone));
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
    if (!utf8(text_.substr(run, p_ - run))) return false;
    out.append(text_.substr(run, p_ - run));
    ++p_;  // the closing quote
    return true;
  }

  std::string_view text_;
  std::size_t p_ = 0;
  std::size_t deepest_ = 0;
};

}  // namespace judge_detail

inline Judgement judge_json(std::string_view body) { return judge_detail::Judge(body).run(); }

}  // namespace sheafline::fuzz

#endif  // SHEAFLINE_FUZZ_JSON_JUDGE_H_
