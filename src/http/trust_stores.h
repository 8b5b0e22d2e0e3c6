#ifndef SHEAFLINE_HTTP_TRUST_STORES_H_
#define SHEAFLINE_HTTP_TRUST_STORES_H_

// Parsed CA bundles, one per file for the whole process. libcurl keeps a
// parsed bundle for each multi handle only, and parsing the system's roots
// costs some 30 ms of CPU; every lane's connections verify against the same
// store instead. Internal to this folder.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/x509_vfy.h>

namespace sheafline::http::detail {

class TrustStores {
 public:
  // The store of the bundle in `file`, parsed at its first use; null when the
  // file holds no certificate that can be read. The store lasts as long as
  // this object. Thread-safe.
  X509_STORE* store_for(const std::string& file);

 private:
  struct Free {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  };

  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::unique_ptr<X509_STORE, Free>, std::less<>> stores_;
};

}  // namespace sheafline::http::detail

#endif  // SHEAFLINE_HTTP_TRUST_STORES_H_
