#ifndef SHEAFLINE_ACCOUNT_USER_H_
#define SHEAFLINE_ACCOUNT_USER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/reader.h"

namespace sheafline {

// The request to the account service: the account token, a secret.
struct GetUserRequest {
  std::string uid;
};

// Compact JSON of the request: {"uid":"<token>"}, nothing else.
std::string write_get_user_request(const GetUserRequest& request);

// The user's account settings from the account service. The keys are
// secrets: never print them. The field names are the JSON keys.
struct User {
  std::string OpenAIApiKey;
  std::string PineconeApiKey;
  std::string PineconeEnvironment;
  std::string PineconeIndex;
  std::string PineconeProjectName;
  std::uint32_t TopK = 0;
  std::string Uid;
};

// Reads a reply body as a User: an object with all seven fields (in any
// order, other members passed over, none twice) or an array of the seven
// values in the order above. The failure's description is the reader's
// message and place, e.g. "missing field `TopK` at line 1 column 130"; it
// never holds a value from the body.
Result<User> read_user(std::string_view body);

// How the reader reads a User, found through argument-dependent lookup.
const json::Kind& json_kind(json::Tag<User>);

}  // namespace sheafline

#endif  // SHEAFLINE_ACCOUNT_USER_H_
