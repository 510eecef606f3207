#!/bin/bash
# Sync plan of a folder link at 1,000, 5,000, 10,000 and 20,000 requests, cold in a fresh process and warm, in Node:
# bench/sync/run.sh [build folder]
# (the build folder is not used: the plan is the web UI's own code).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../web"
[ -d node_modules ] || npm ci --no-audit --no-fund
exec npx vite-node "$here/sync_bench.ts"
