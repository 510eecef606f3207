#!/bin/sh
# ombrelan-cmd: exit codes and where the answer goes. $1 is the ombrelan-cmd executable.
cmd="$1"
fail=0
check() {  # check <expected exit> <expected stderr> <command args...>
  want_rc="$1"; want_err="$2"; shift 2
  err=$("$cmd" "$@" 2>&1 >/dev/null); rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$err" != "$want_err" ]; then
    echo "ombrelan-cmd $*: exit $rc, stderr: $err (wanted exit $want_rc, stderr: $want_err)"; fail=1
  fi
}
check 1 'invalid args `request` for command `execute_http`: command execute_http missing required key request' execute_http '{}'
check 1 'Command Execute_http not found' Execute_http '{}'
check 2 'ombrelan-cmd: the arguments are not valid JSON' execute_http '{'
exit $fail
