#!/bin/bash
# execute_grpc beside grpc++ clients (printing JSON, and binary only) on a loopback server: bench/grpc/run.sh <build folder>
set -euo pipefail
build=${1:-build-bench}
"$build/bench/grpc/grpc_bench"
