// The account service's reply reader on any bytes: it must never crash, it
// holds to what json_reader_check.h asks of every strict reader, and the
// values that it reads are the judge's, in either of the reply's forms.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "account/user.h"
#include "fuzz/json_judge.h"
#include "fuzz/json_reader_check.h"

namespace {

using sheafline::User;
using sheafline::fuzz::JudgedValue;

bool same_user(const User& a, const User& b) {
  return a.OpenAIApiKey == b.OpenAIApiKey && a.PineconeApiKey == b.PineconeApiKey &&
         a.PineconeEnvironment == b.PineconeEnvironment && a.PineconeIndex == b.PineconeIndex &&
         a.PineconeProjectName == b.PineconeProjectName && a.TopK == b.TopK && a.Uid == b.Uid;
}

bool is_text(const JudgedValue* value, const std::string& text) {
  return value != nullptr && value->type == JudgedValue::Type::kString && !value->lone_surrogate &&
         value->text == text;
}

bool is_count(const JudgedValue* value, std::uint32_t count) {
  if (value == nullptr || value->type != JudgedValue::Type::kNumber) return false;
  const std::string& text = value->text;
  std::uint32_t read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  return error == std::errc() && end == text.data() + text.size() && read == count;
}

// The user against the judge's reading: each field by its name in the
// object form, by its place in the array form.
bool as_judged(const JudgedValue& body, const User& user) {
  const bool object = body.type == JudgedValue::Type::kObject;
  if (!object && body.elements.size() != 7) return false;
  auto at = [&](std::size_t place, std::string_view name) {
    return object ? body.member(name) : &body.elements[place];
  };
  return is_text(at(0, "OpenAIApiKey"), user.OpenAIApiKey) && is_text(at(1, "PineconeApiKey"), user.PineconeApiKey) &&
         is_text(at(2, "PineconeEnvironment"), user.PineconeEnvironment) &&
         is_text(at(3, "PineconeIndex"), user.PineconeIndex) &&
         is_text(at(4, "PineconeProjectName"), user.PineconeProjectName) && is_count(at(5, "TopK"), user.TopK) &&
         is_text(at(6, "Uid"), user.Uid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto outcome = sheafline::read_user(body);
  const auto judged = sheafline::fuzz::check_json_reader(body, outcome, same_user);
  // What the reader takes, the judge has taken: check_json_reader traps otherwise.
  if (outcome.ok() && (!judged.value || !as_judged(*judged.value, outcome.value()))) __builtin_trap();
  return 0;
}
