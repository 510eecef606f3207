#!/bin/sh
# ombrelan-cmd execute_http: failures of the request checks print their text and exit 1.
cmd="$1"
fail=0
check() {  # check <expected stderr> <args json>
  err=$("$cmd" execute_http "$2" 2>&1 >/dev/null); rc=$?
  if [ "$rc" != 1 ] || [ "$err" != "$1" ]; then
    echo "execute_http $2: exit $rc, stderr: $err (wanted exit 1, stderr: $1)"; fail=1
  fi
}
check 'Unsupported HTTP method "GE T"' '{"request":{"method":"GE T","url":"http://127.0.0.1:9/"}}'
check 'Invalid URL: relative URL without a base' '{"request":{"method":"GET","url":"localhost"}}'
exit $fail
