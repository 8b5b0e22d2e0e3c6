#ifndef SHEAFLINE_JSON_WRITER_H_
#define SHEAFLINE_JSON_WRITER_H_

// Compact JSON for request bodies whose bytes are fixed: no white space
// anywhere, strings escaped only where JSON requires it, floats in their
// shortest form.

#include <cstdint>
#include <span>
#include <cstddef>
#include <string>
#include <string_view>

namespace sheafline::json {

// Appends `text` as a JSON string with its quotes. Escaped are only the
// quotation mark, the backslash and U+0000 to U+001F (\b \t \n \f \r, else
// \u00xx in lower-case hex); every other byte is copied as it is, so UTF-8
// stays UTF-8.
void append_string(std::string& out, std::string_view text);

// The number of bytes that append_string adds for `text`: what a body that
// holds long texts reserves, so that it is not grown, and copied, as it is
// written.
std::size_t string_size(std::string_view text);

// At least the number of bytes that append_float adds for any value.
inline constexpr std::size_t kMaxFloatSize = 24;

// Appends the shortest decimal that reads back as the same 32-bit float, or
// null when `value` is not finite.
void append_float(std::string& out, float value);

// Writes values one after another into `out`, putting the commas and colons
// where they belong. The caller keeps the nesting right: a key before each
// member's value, every begin matched by its end. `out` must outlive it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the member whose value comes next.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& floating(float value);
  Writer& float_array(std::span<const float> values);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& integer(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // A value that is already JSON text.
  Writer& raw(std::string_view json);

 private:
  void before_value();

  std::string& out_;
  bool first_ = true;       // nothing written yet in the current object or array
  bool after_key_ = false;  // the next value is a member's
};

}  // namespace sheafline::json

#endif  // SHEAFLINE_JSON_WRITER_H_
