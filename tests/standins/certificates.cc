/*
 * Builds a throw-away certificate authority with OpenSSL on EC P-256 keys: a self-signed CA
 * certificate, and server certificates for given DNS names signed by it. Every server certificate
 * carries the same server key, made once in the constructor. Each certificate is valid from an
 * hour before it is made until thirty days after. Any OpenSSL step that fails throws
 * std::runtime_error through fail.
 */
#include "standins/certificates.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace sheafline::standins {
namespace {

// Backdating notBefore by an hour keeps a new certificate valid for a client whose clock runs a
// little behind.
constexpr long kValidBeforeS = 3600;
// Thirty days: 30 × 24 × 3600 = 2,592,000 seconds.
constexpr long kValidForS = 30L * 24 * 3600;

// Marked noreturn so callers can use it as the last step of a failure branch, with nothing after
// it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("make test certificates: ") + what);
}

KeyPtr make_key() {
  // Each call makes a fresh key, so the CA key and the server key differ.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

void add_extension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  // The extension is added at the end of the list (position -1).
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) fail("adding an extension failed");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer` with
// `issuer_key`, or self-signed when `issuer` is null.
CertificatePtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                                const std::vector<std::string>& dns_names) {
  CertificatePtr certificate(X509_new());
  if (!certificate) fail("X509_new failed");
  X509* cert = certificate.get();
  // The value is zero-based, so 2 marks an X.509 v3 certificate, the version that may carry the
  // extensions added below.
  X509_set_version(cert, 2);

  BIGNUM* serial = BN_new();
  // A random value of at most 63 bits, so the serial fits in eight bytes and is never negative.
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) == nullptr) {
    BN_free(serial);
    fail("making a serial number failed");
  }
  BN_free(serial);

  // Both times are set relative to the current time: one hour back, and thirty days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -kValidBeforeS);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValidForS);
  if (X509_set_pubkey(cert, key) != 1) fail("X509_set_pubkey failed");

  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);

  X509V3_CTX context;
  // The context's issuer is the signing certificate, or this certificate itself for the CA, and is
  // what keyid:always below reads the issuer's key identifier from.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  // Only the CA is self-signed, so a null issuer selects the CA's constraints and key usage.
  const bool is_ca = issuer == nullptr;
  add_extension(cert, &context, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert, &context, NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The subject key identifier goes in before the authority key identifier. For the self-signed
  // CA, the authority identifier is taken from this same certificate.
  add_extension(cert, &context, NID_subject_key_identifier, "hash");
  add_extension(cert, &context, NID_authority_key_identifier, "keyid:always");
  if (!is_ca) {
    add_extension(cert, &context, NID_ext_key_usage, "serverAuth");
    std::string names;
    // For {"a.localhost", "b.localhost"} this gives "DNS:a.localhost,DNS:b.localhost".
    for (const std::string& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    add_extension(cert, &context, NID_subject_alt_name, names);
  }
  // Signed with the issuer's key, which for the CA is its own key.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("X509_sign failed");
  return certificate;
}

}  // namespace

// Members are initialised in their declared order, key_ then certificate_ then server_key_. So
// key_ already exists when the CA certificate is made from it and signed with it.
CertificateAuthority::CertificateAuthority()
    : key_(make_key()),
      certificate_(make_certificate(key_.get(), "Sheafline stand-in test CA", nullptr, key_.get(), {})),
      server_key_(make_key()) {}

std::string CertificateAuthority::pem() const {
  // An in-memory BIO collects the PEM text.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, certificate_.get()) != 1) {
    BIO_free(bio);
    fail("writing the CA certificate failed");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The text is copied out before BIO_free, because `data` points into the BIO's own memory.
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

CertificatePtr CertificateAuthority::issue(const std::vector<std::string>& dns_names) const {
  // The first DNS name becomes the common name, or a fixed name when the list is empty; the
  // certificate is signed with the CA key.
  return make_certificate(server_key_.get(), dns_names.empty() ? "stand-in" : dns_names.front(), certificate_.get(),
                          key_.get(), dns_names);
}

}  // namespace sheafline::standins
