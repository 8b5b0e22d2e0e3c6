/*
 * Sends embeddings requests while guarding their key: the base address, read from the environment
 * on every call, is checked part by part (https scheme, authority up to the first slash, optional
 * port, dot-separated host labels, path characters) before the key goes into a header. The body is
 * written once and sent through send_with_retries with a fresh HTTP client per try. The outcome
 * becomes a reply, or a failure whose text carries the status and the service's message with the
 * key replaced.
 */
#include "openai/client.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/one_line.h"
#include "http/client.h"
#include "http/retry.h"

namespace sheafline::openai {
namespace {

constexpr std::string_view kDefaultUrl = "https://api.openai.com/v1";
constexpr std::string_view kOperation = "OpenAI embeddings request";

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // When no dot is left, dot is npos and dot - start wraps to a huge count, so substr takes the
    // rest of the host.
    const std::string_view label = host.substr(start, dot - start);
    // A trailing dot or two dots in a row leave an empty label and fail; "api.openai.com" passes
    // as three labels.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_letter_or_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_port(std::string_view port) {
  // At most five digits keep value below 100000, so it cannot overflow; "0" and "65536" are
  // refused, while "080" reads as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path characters of an address, without "@", "?" and "#".
bool is_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it: "/%2F" passes, but "/%2" fails because i + 2
      // reaches the size.
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_letter_or_digit(c) && std::string_view("-._~/!$&'()*+,;=:").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_base_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  const std::size_t colon = authority.find(':');
  // With no colon the whole authority is the host; "host:" leaves an empty port and fails, and a
  // user part fails because "@" is no host character.
  if (colon != std::string_view::npos && !is_port(authority.substr(colon + 1))) return false;
  return is_host(authority.substr(0, colon)) && is_path(path);
}

// A key that the HTTP client would refuse to send fails at once: trying
// again cannot help it.
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab, and DEL, make the key unfit for a header.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// The service's words, with the key taken out should it echo it.
std::string service_message(std::string message, const std::string& api_key) {
  constexpr std::string_view kInPlace = "[the key]";
  if (!api_key.empty()) {
    // The search resumes just past the inserted text, so a placeholder that itself contains the
    // key is not scanned again: key "k1" in "k1 or k1" gives "[the key] or [the key]".
    for (std::size_t at = message.find(api_key); at != std::string::npos;
         at = message.find(api_key, at + kInPlace.size())) {
      message.replace(at, api_key.size(), kInPlace);
    }
  }
  return one_line(message);
}

Error describe_refusal(const http::Response& response, const std::string& api_key) {
  Result<ServiceError> refusal = read_service_error(response.body);
  // A body that is not the service's error record still yields a failure, with only the operation
  // and the status.
  if (!refusal.ok()) return Error{fmt::format("{}: status {}", kOperation, response.status)};
  const ServiceError::Detail& error = refusal.value().error;
  std::string text = fmt::format("{}: status {}: {}", kOperation, response.status,
                                 service_message(error.message, api_key));
  if (error.code) text += fmt::format(" ({})", service_message(*error.code, api_key));
  return Error{std::move(text)};
}

Result<EmbeddingResponse> read_outcome(Result<http::Response> outcome, const std::string& api_key) {
  if (!outcome.ok()) return outcome.error();
  const http::Response& response = outcome.value();
  if (response.status < 200 || response.status > 299) return describe_refusal(response, api_key);
  Result<EmbeddingResponse> reply = read_embedding_response(response.body);
  if (reply.ok()) return reply;
  return Error{fmt::format("{}: status {}, the reply cannot be read: {}", kOperation, response.status,
                           reply.error().description)};
}

}  // namespace

Result<std::string> embeddings_service_url() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  const char* configured = std::getenv("SHEAFLINE_OPENAI_URL");
  // An unset or empty variable falls back to the default address.
  std::string url = configured != nullptr && *configured != '\0' ? configured : std::string(kDefaultUrl);
  while (url.ends_with('/')) url.pop_back();
  if (!is_base_address(url)) {
    return Error{"SHEAFLINE_OPENAI_URL is not an https address of the form https://host[:port][/path]"};
  }
  return url;
}

boost::asio::awaitable<Result<EmbeddingResponse>> Client::create_embedding(EmbeddingRequest request) const {
  // The address is checked before the key goes into a header, so a bad setting fails before
  // anything is sent.
  Result<std::string> service = embeddings_service_url();
  if (!service.ok()) co_return service.error();
  if (!is_header_value(api_key_)) {
    co_return Error{fmt::format("{}: the key cannot stand in a header value", kOperation)};
  }
  http::Request post;
  post.method = "POST";
  post.url = service.value() + "/embeddings";
  post.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + api_key_}};
  post.body = write_embedding_request(request);
  request = {};  // the body holds the input now

  // A new HTTP client for every try, keeping no connection: no connection is
  // shared with another request.
  http::ClientSource new_client = [] {
    http::Settings settings = http::Settings::from_environment();
    settings.keeps_connections = false;
    return http::Client::make(std::move(settings));
  };
  Result<http::Response> outcome = co_await http::send_with_retries(
      std::move(post), std::move(new_client), http::RetryPolicy::from_environment());
  // Only the last outcome of the retries is read; the key is passed along so that any service
  // message that echoes it is masked.
  co_return read_outcome(std::move(outcome), api_key_);
}

}  // namespace sheafline::openai
