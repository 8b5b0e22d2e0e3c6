#ifndef SHEAFLINE_ACCOUNT_GET_USER_H_
#define SHEAFLINE_ACCOUNT_GET_USER_H_

#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/user.h"
#include "base/result.h"

namespace sheafline {

// The base address of the Quillbay account service: SHEAFLINE_ACCOUNT_URL,
// or the address built in.
std::string account_service_url();

// Exchanges the account token for the user's settings: one POST of
// GetUserRequest to "/api/getUser" on a client of its own. The reply's status
// is not looked at: a body that reads as a complete User is the answer
// whatever the status. A failure carries the HTTP client's description, or
// the JSON reader's message; never the token. Throws when no HTTP client can
// be made, which ends the calling task.
boost::asio::awaitable<Result<User>> get_user(std::string token);

}  // namespace sheafline

#endif  // SHEAFLINE_ACCOUNT_GET_USER_H_
