/*
 * Checks the Pinecone host-name helpers. is_host_label accepts only ASCII letters, digits and
 * inner hyphens, up to 63 characters. controller_url and data_plane_url check their parts with it
 * and build https addresses on the domain from SHEAFLINE_PINECONE_DOMAIN, or on pinecone.io when
 * that variable is unset.
 */
#include "pinecone/addresses.h"

#include <string>

#include <gtest/gtest.h>

#include "support/environment.h"

namespace sheafline::pinecone {
namespace {

using testing::set_environment;
using testing::unset_environment;
TEST(AddressesTest, HostLabels) {
  struct Case {
    const char* name;
    bool usable;
  };
  const Case cases[] = {
      {"us-west1-gcp", true},     {"notes", true},          {"Index9", true},
      {"", false},                {"-lead", false},         {"trail-", false},
      {"a.b", false},             {"evil.example/x", false}, {"x#", false},
      {"with space", false},      {"x@host", false},        {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_host_label(c.name), c.usable);
  }
  // 63 characters is the longest label accepted; one more is refused.
  EXPECT_TRUE(is_host_label(std::string(63, 'a')));
  EXPECT_FALSE(is_host_label(std::string(64, 'a')));
}

TEST(AddressesTest, ControllerAndDataPlane) {
  set_environment("SHEAFLINE_PINECONE_DOMAIN", "localhost:8443");
  // For index notes, project proj-1 and environment env, the data plane joins index and project
  // with a hyphen and adds ".svc.env." and the domain, giving notes-proj-1.svc.env.localhost:8443.
  EXPECT_EQ(controller_url("env").value(), "https://controller.env.localhost:8443");
  EXPECT_EQ(data_plane_url("notes", "proj-1", "env").value(),
            "https://notes-proj-1.svc.env.localhost:8443");
  unset_environment("SHEAFLINE_PINECONE_DOMAIN");
  EXPECT_EQ(controller_url("us-west1-gcp").value(), "https://controller.us-west1-gcp.pinecone.io");

  // A slash in the project is refused, and the description names the project as the bad part.
  Result<std::string> refused = data_plane_url("notes", "p/x", "env");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description,
            "the Pinecone project name is not usable in a host name (letters, digits and inner "
            "hyphens only, at most 63)");
  EXPECT_FALSE(controller_url("a.b").ok());
}

}  // namespace
}  // namespace sheafline::pinecone
