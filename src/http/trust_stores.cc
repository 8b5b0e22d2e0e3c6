#include "http/trust_stores.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace sheafline::http::detail {

X509_STORE* TrustStores::store_for(const std::string& file) {
  // Held while parsing, so that a bundle is parsed once however many lanes
  // ask for it at the start.
  std::lock_guard lock(mutex_);
  if (auto found = stores_.find(file); found != stores_.end()) return found->second.get();
  std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
  if (store == nullptr || X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    // A bundle that cannot be read now may be mended before the next request.
    ERR_clear_error();
    return nullptr;
  }
  // The flags libcurl sets on every store it verifies with, set here before
  // the store is shared, so that its setting them again changes nothing.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return stores_.emplace(file, std::move(store)).first->second.get();
}

}  // namespace sheafline::http::detail
