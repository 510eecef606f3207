#pragma once

namespace ombrelan::http_exec {

// Sets up the process-wide TLS and HTTP client libraries. The first call in the process does the
// work; concurrent first callers wait for it, later callers return at once. Call it before building
// any HTTP or TLS client, from any thread.
void install_crypto_provider();

}  // namespace ombrelan::http_exec
