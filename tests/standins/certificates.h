#ifndef SHEAFLINE_STANDINS_CERTIFICATES_H_
#define SHEAFLINE_STANDINS_CERTIFICATES_H_

// A throw-away certificate authority for the stand-in services: made at start,
// it signs one server certificate per host name that the services serve.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sheafline::standins {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

class CertificateAuthority {
 public:
  // Throws std::runtime_error when OpenSSL fails.
  CertificateAuthority();

  // The CA certificate in PEM form: the bundle that clients trust.
  std::string pem() const;

  // A server certificate for exactly these DNS names, signed by this CA.
  CertificatePtr issue(const std::vector<std::string>& dns_names) const;

  // The key of every server certificate that this CA issues.
  EVP_PKEY* server_key() const { return server_key_.get(); }

 private:
  KeyPtr key_;
  CertificatePtr certificate_;
  KeyPtr server_key_;
};

}  // namespace sheafline::standins

#endif  // SHEAFLINE_STANDINS_CERTIFICATES_H_
