#!/bin/bash
# URL parsing throughput beside Node's URL on the same inputs: bench/url/run.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
testdata=${OMBRELAN_TESTDATA_DIR:-$here/../../../shared/testdata}
[ -f "$testdata/url/urltestdata.json" ] || testdata=/work/shared/testdata
"$build/bench/url/url_bench" "$testdata/url/urltestdata.json" "$here/url_bench.js"
