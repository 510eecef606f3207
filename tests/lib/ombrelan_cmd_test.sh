#!/bin/sh
# ombrelan-cmd: exit codes and where the answer goes, and the answer lines of --serve. $1 is the
# ombrelan-cmd executable.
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

# --serve: answers carry the request's id whatever its JSON type; lines that are no request get a
# fault; the end of the input ends the process with 0 once the last call has answered. Every answer but
# the last is written before the next line is read, so their order is fixed.
want='{"id":"a","ok":false,"error":"Command Nope not found"}
{"id":null,"fault":"the request is not a JSON object"}
{"id":null,"fault":"the request is not a JSON object"}
{"id":7,"fault":"the request names no command"}
{"id":[1,{"x":2}],"ok":false,"error":"invalid args `request` for command `execute_http`: command execute_http missing required key request"}'
got=$(printf '%s\n' '{"id":"a","command":"Nope"}' 'not json' '[1]' '' '{"id":7,"command":3}' \
  '{"id":[1,{"x":2}],"command":"execute_http","args":{}}' | "$cmd" --serve); rc=$?
if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
  echo "ombrelan-cmd --serve: exit $rc, answers:"; echo "$got"; echo "wanted:"; echo "$want"; fail=1
fi
exit $fail
