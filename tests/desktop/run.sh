#!/bin/sh
# Desktop tests of the real program under Xvfb: tests/desktop/run.sh [build folder, build-test by default]
set -e
here=$(cd "$(dirname "$0")" && pwd)
export OMBRELAN_BUILD_DIR="$(cd "${1:-build-test}" && pwd)"
for tool in Xvfb openbox xdotool xprop wmctrl xwd WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "desktop tests need $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
cd "$here"
# The time limit holds each file as a whole too (the program's and the peers' start, then every step of
# a walk): the walks with big data need several minutes on a busy two-core machine.
exec node --test --test-concurrency=2 --test-timeout=600000 ./*.test.mjs
