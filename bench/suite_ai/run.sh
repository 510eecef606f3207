#!/bin/bash
# "Keep all" of 200 and 800 suite changes on the Tests page, the built web UI in Chromium beside the page
# at rest: bench/suite_ai/run.sh [build folder]
# (the build folder is not used: the page is the web UI that `make bench` built in web/dist).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../web"
[ -d node_modules ] || npm ci --no-audit --no-fund
exec npx vite-node "$here/keep_all_bench.ts"
