/*
 * Builds the Pinecone controller and data-plane URLs from names that come from outside. Each name
 * must pass check_label before it goes into a host. controller_url and data_plane_url run that
 * check on every name they use, then append pinecone_domain, which reads the environment again on
 * each call.
 */
#include "pinecone/addresses.h"

#include <cstdlib>

#include <fmt/format.h>

namespace sheafline::pinecone {
namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Status check_label(std::string_view what, std::string_view name) {
  if (is_host_label(name)) return {};
  return Error{fmt::format("the Pinecone {} name is not usable in a host name (letters, digits "
                           "and inner hyphens only, at most 63)",
                           what)};
}

std::string pinecone_domain() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  const char* configured = std::getenv("SHEAFLINE_PINECONE_DOMAIN");
  // A variable that is set but empty falls back to the default, the same as one that is unset.
  return configured != nullptr && *configured != '\0' ? configured : "pinecone.io";
}

bool is_host_label(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  // Hyphens count only inside a label: "a-b" passes, while "-ab" and "ab-" fail, and a lone "-"
  // fails both tests.
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!is_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

Result<std::string> controller_url(std::string_view environment) {
  if (Status label = check_label("environment", environment); !label.ok()) return label.error();
  return fmt::format("https://controller.{}.{}", environment, pinecone_domain());
}

Result<std::string> data_plane_url(std::string_view index, std::string_view project,
                                   std::string_view environment) {
  // The names are checked in this order, and the first bad one is named in the failure. With an
  // index of "x.y" and a project of "", the index is reported.
  for (auto [what, name] : {std::pair{"index", index}, std::pair{"project", project},
                            std::pair{"environment", environment}}) {
    if (Status label = check_label(what, name); !label.ok()) return label.error();
  }
  return fmt::format("https://{}-{}.svc.{}.{}", index, project, environment, pinecone_domain());
}

}  // namespace sheafline::pinecone
