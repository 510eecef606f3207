#!/bin/bash
# Start-up milestones, the time of a second start and idle memory of the real program under Xvfb,
# beside Chromium showing the same web UI as an app (a browser engine carried by the application):
# bench/startup/run.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
OMBRELAN_BUILD_DIR="$(cd "${1:-build-bench}" && pwd)" exec node "$here/startup_bench.mjs"
