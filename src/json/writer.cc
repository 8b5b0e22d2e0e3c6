#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace sheafline::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::size_t string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_escape ? 1 : 5;
  }
  return size;
}

namespace {

// Writes the float's JSON at `at`, which has room for kMaxFloatSize bytes,
// and returns its end: fmt's shortest form, the fewest digits that read back
// as that float, formatted by code compiled for it rather than through a
// format string read at run time.
char* write_float(char* at, float value) {
  if (!std::isfinite(value)) {
    constexpr std::string_view kNull = "null";
    return std::copy(kNull.begin(), kNull.end(), at);
  }
  return fmt::format_to(at, FMT_COMPILE("{}"), value);
}

}  // namespace

void append_float(std::string& out, float value) {
  std::array<char, kMaxFloatSize> text;
  out.append(text.data(), write_float(text.data(), value));
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_ = true;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_ = true;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::floating(float value) {
  before_value();
  append_float(out_, value);
  return *this;
}

Writer& Writer::float_array(std::span<const float> values) {
  begin_array();
  // The hot loop of an upsert body: the floats and their commas go into a
  // block on the stack, which joins the body whenever it is nearly full, so
  // that the body grows by few large copies rather than one per float.
  std::array<char, 4096> block;
  char* const begin = block.data();
  char* const last_start = begin + block.size() - (kMaxFloatSize + 1);  // room for one more
  char* at = begin;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (at > last_start) {
      out_.append(begin, at);
      at = begin;
    }
    if (i > 0) *at++ = ',';
    at = write_float(at, values[i]);
  }
  out_.append(begin, at);
  return end_array();
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace sheafline::json
