#!/bin/bash
# execute_http beside curl on a loopback server: bench/http/run.sh <build folder>
set -euo pipefail
build=${1:-build-bench}
"$build/bench/http/http_bench" "$build/ombrelan-cmd" "$(command -v curl)"
