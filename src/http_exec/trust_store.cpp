#include "http_exec/trust_store.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace ombrelan::http_exec {

TrustStore::~TrustStore() {
  if (reader_.joinable()) reader_.join();
  if (store_ != nullptr) X509_STORE_free(store_);
}

void TrustStore::read() {
  // The files curl reads by default (as it was built), read the way curl reads them: the bundle
  // whole, the folder looked up by hash as certificates are needed.
  CURL* probe = curl_easy_init();
  const char* file = file_.empty() ? nullptr : file_.c_str();
  const char* folder = nullptr;
  if (probe != nullptr && file == nullptr) {
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
  }
  X509_STORE* store = X509_STORE_new();
  bool loaded = store != nullptr && (file != nullptr || folder != nullptr);
  if (loaded && file != nullptr) loaded = X509_STORE_load_file(store, file) == 1;
  if (loaded && folder != nullptr) loaded = X509_STORE_load_path(store, folder) == 1;
  // As curl sets it for its own store: a trusted intermediate certificate ends a chain.
  if (loaded) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  if (probe != nullptr) curl_easy_cleanup(probe);
  if (!loaded && store != nullptr) {
    X509_STORE_free(store);
    store = nullptr;
  }
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    store_ = store;
    read_ = true;
    waiting.swap(waiting_);
  }
  for (auto& wake : waiting) wake();
}

asio::awaitable<X509_STORE*> TrustStore::get(std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const auto woken = std::make_shared<asio::steady_timer>(executor, deadline);
  {
    std::lock_guard lock(mutex_);
    if (read_) co_return store_;
    waiting_.push_back([executor, weak = std::weak_ptr(woken)] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    if (!std::exchange(started_, true)) reader_ = std::thread([this] { read(); });
  }
  asio::error_code ec;
  co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  co_return read_ ? store_ : nullptr;
}

namespace {
CURLcode use_store(CURL*, void* context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}
}  // namespace

void TrustStore::use(void* easy, X509_STORE* store) {
  // curl reads no file of its own then; the context takes a reference to the shared store.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_store);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
}

}  // namespace ombrelan::http_exec
