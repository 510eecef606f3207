#!/bin/bash
# execute_grpc beside a grpc++ client on a loopback server: bench/grpc/run.sh <build folder>
set -euo pipefail
build=${1:-build-bench}
"$build/bench/grpc/grpc_bench"
