#pragma once
// Shortcuts of the HTTP client's tests.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <string>
#include <string_view>

#include <zlib.h>

#include "common/base64.h"
#include "http_exec/execute.h"
#include "lib/runtime.h"

namespace ombrelan::test {

// Options that ignore the machine's proxy settings and trust the tests' own CA.
inline http_exec::ExecuteOptions isolated(std::string ca_file = "") {
  http_exec::ExecuteOptions options;
  options.ca_file = std::move(ca_file);
  options.env = [](const char*) -> const char* { return nullptr; };
  return options;
}

// Runs one call on the runtime and waits for its end.
inline http_exec::ExecuteResult execute_now(http_exec::HttpRequest request, http_exec::ExecuteOptions options) {
  auto call = http_exec::execute(std::move(request), std::move(options));
  return asio::co_spawn(lib::runtime_executor(), std::move(call), asio::use_future).get();
}

inline http_exec::HttpRequest request(std::string method, std::string url) {
  http_exec::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

inline std::string body_of(const http_exec::HttpResponse& response) {
  return common::base64_decode(response.body_base64).value_or("<not base64>");
}

inline std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace ombrelan::test
