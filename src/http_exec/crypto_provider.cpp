#include "http_exec/crypto_provider.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

namespace ombrelan::http_exec {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL 3 loads its default provider on this initialisation; a provider someone installed
    // earlier stays as it is. curl_global_init is not thread-safe, hence the once-guard.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace ombrelan::http_exec
