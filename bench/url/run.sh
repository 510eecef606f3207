#!/bin/bash
# URL parsing throughput beside Node's URL on the same inputs: bench/url/run.sh <build folder>
# The inputs are the public web-platform URL cases, read in place from ../shared/testdata beside this
# checkout (or the folder OMBRELAN_TESTDATA_DIR names); without them this benchmark is skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
testdata=$(realpath -m "${OMBRELAN_TESTDATA_DIR:-$here/../../../shared/testdata}")
if [ ! -f "$testdata/url/urltestdata.json" ]; then
  echo "url benchmark skipped: the web-platform URL cases (url/urltestdata.json) are not in $testdata;" \
    "set OMBRELAN_TESTDATA_DIR to a folder that holds them to run it"
  exit 0
fi
"$build/bench/url/url_bench" "$testdata/url/urltestdata.json" "$here/url_bench.js"
