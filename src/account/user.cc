/*
 * Describes User to the JSON reader and writes the account request. json_kind builds the record
 * once, as a function-local static, and read_user reads through it.
 */
#include "account/user.h"

#include "json/reader.h"
#include "json/writer.h"

namespace sheafline {

const json::Kind& json_kind(json::Tag<User>) {
  // The order of this list is the array form's order: element 0 is OpenAIApiKey, element 6 is Uid.
  static const json::Record kind = json::record<User>(
      "User",
      {
          json::field("OpenAIApiKey", &User::OpenAIApiKey),
          json::field("PineconeApiKey", &User::PineconeApiKey),
          json::field("PineconeEnvironment", &User::PineconeEnvironment),
          json::field("PineconeIndex", &User::PineconeIndex),
          json::field("PineconeProjectName", &User::PineconeProjectName),
          json::field("TopK", &User::TopK),
          json::field("Uid", &User::Uid),
      },
      json::Record::Forms::kObjectOrArray);
  return kind;
}

std::string write_get_user_request(const GetUserRequest& request) {
  std::string body;
  // The writer appends into the empty `body`, so the result is the one-member object alone.
  json::Writer(body).begin_object().key("uid").string(request.uid).end_object();
  return body;
}

Result<User> read_user(std::string_view body) { return json::read<User>(body); }

}  // namespace sheafline
