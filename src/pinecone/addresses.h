#ifndef SHEAFLINE_PINECONE_ADDRESSES_H_
#define SHEAFLINE_PINECONE_ADDRESSES_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace sheafline::pinecone {

// The Pinecone domain: SHEAFLINE_PINECONE_DOMAIN, or "pinecone.io". It may
// carry a port ("localhost:8443").
std::string pinecone_domain();

// True for a name that can stand as one label of a host name: letters,
// digits and inner hyphens. The environment, index and project names come
// from outside and go into host names, where anything else ("evil.example/")
// could send the key to another host.
bool is_host_label(std::string_view name);

// Fails, naming `what` ("index", "environment"), unless `name` is a host
// label.
Status check_label(std::string_view what, std::string_view name);

// "https://controller.{environment}.{domain}".
Result<std::string> controller_url(std::string_view environment);

// "https://{index}-{project}.svc.{environment}.{domain}".
Result<std::string> data_plane_url(std::string_view index, std::string_view project,
                                   std::string_view environment);

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_ADDRESSES_H_
