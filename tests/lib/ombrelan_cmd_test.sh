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

# --help lists every command with its arguments and exits 0; a bare call prints the same and exits 2.
help=$("$cmd" --help); rc=$?
bare=$("$cmd" 2>&1 >/dev/null); bare_rc=$?
if [ "$rc" != 0 ] || [ "$bare_rc" != 2 ] || [ "$help" != "$bare" ]; then
  echo "ombrelan-cmd --help: exit $rc; bare call: exit $bare_rc, with other text"; fail=1
fi
for name in execute_http execute_grpc inspect_grpc_reflection oauth2_authorize folder_sync_list \
  folder_sync_read folder_sync_write folder_sync_remove folder_sync_device_name local_model_list local_model_chat; do
  printf '%s\n' "$help" | grep -q "^  $name  *{" || { echo "ombrelan-cmd --help does not list $name"; fail=1; }
done

# ... and each record those arguments name, with its fields.
for record in 'HttpRequest  *{"method": text, "url": text, "headers"?: \[HttpHeader\]' 'HttpHeader  *{"name": text' \
  'GrpcRequest  *{"target"?: text' 'ReflectionRequest  *{"target"?: text' 'LocalModelChat  *{"baseUrl": text'; do
  printf '%s\n' "$help" | grep -q "^  $record" || { echo "ombrelan-cmd --help does not list the record $record"; fail=1; }
done
for field in skipTlsVerification maxResponseMessageMb tlsServerName '"json"?: bool'; do
  printf '%s\n' "$help" | grep -qF "$field" || { echo "ombrelan-cmd --help does not name the field $field"; fail=1; }
done

# --serve: answers carry the request's id whatever its JSON type; lines that are no request get a
# fault; the end of the input ends the process with 0 once the last call has answered. Every answer but
# the last is written before the next line is read, so their order is fixed.
want='{"id":"a","ok":false,"error":"Command Nope not found"}
{"id":null,"fault":"the request is not valid JSON: invalid literal at byte 2"}
{"id":null,"fault":"the request is not a JSON object"}
{"id":7,"fault":"the request names no command"}
{"id":[1,{"x":2}],"ok":false,"error":"invalid args `request` for command `execute_http`: command execute_http missing required key request"}'
got=$(printf '%s\n' '{"id":"a","command":"Nope"}' 'not json' '[1]' '' '{"id":7,"command":3}' \
  '{"id":[1,{"x":2}],"command":"execute_http","args":{}}' | "$cmd" --serve); rc=$?
if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
  echo "ombrelan-cmd --serve: exit $rc, answers:"; echo "$got"; echo "wanted:"; echo "$want"; fail=1
fi
# A value nested far too deep, even under a key the command ignores, is refused with a text: on the
# command line (one argument holds at most 128 KiB, so 60,000 levels is about as deep as it goes) and
# in --serve, at a million levels.
too_deep='invalid args `x` for command `execute_http`: the value is nested more than 128 levels deep'
deep=$(python3 -c 'n=60000;print("{\"x\":"+"["*n+"]"*n+",\"request\":5}")')
check 1 "$too_deep" execute_http "$deep"
got=$(python3 -c 'n=1000000;print("{\"id\":1,\"command\":\"execute_http\",\"args\":{\"x\":"+"["*n+"]"*n+"}}")' |
  "$cmd" --serve); rc=$?
if [ "$rc" != 0 ] || [ "$got" != "{\"id\":1,\"ok\":false,\"error\":\"$too_deep\"}" ]; then
  echo "ombrelan-cmd --serve, arguments a million levels deep: exit $rc, answer: $got"; fail=1
fi
# A line that is not valid JSON gets a fault naming the cause, with the id when it was read before it;
# a value too deep is refused by every command, also one that reads no arguments.
want='{"id":4,"fault":"the request is not valid JSON: number overflow parsing '"'"'1e999'"'"' at byte 69"}
{"id":5,"fault":"the request is not valid JSON: invalid string: ill-formed UTF-8 byte at byte 54"}
{"id":6,"fault":"the request is not valid JSON: invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at byte 36"}
{"id":null,"fault":"the request is not valid JSON: invalid string: ill-formed UTF-8 byte at byte 8"}
{"id":8,"fault":"the request is nested too deeply"}
{"id":9,"ok":false,"error":"invalid args `x` for command `folder_sync_device_name`: the value is nested more than 128 levels deep"}'
got=$(python3 -c '
import sys
deep = b"[" * 200 + b"]" * 200
for line in [b"{\"id\":4,\"command\":\"execute_http\",\"args\":{\"request\":{\"timeoutMs\":1e999}}}",
             b"{\"id\":5,\"command\":\"folder_sync_read\",\"args\":{\"root\":\"\xff\"}}",
             b"{\"id\":6,\"command\":\"x\",\"args\":{\"a\":\"\x00\"}}",
             b"{\"id\":\"\xff\",\"command\":\"x\"}",
             b"{\"id\":8,\"junk\":" + deep + b",\"command\":\"x\"}",
             b"{\"id\":9,\"command\":\"folder_sync_device_name\",\"args\":{\"x\":" + deep + b"}}"]:
    sys.stdout.buffer.write(line + b"\n")
' | "$cmd" --serve); rc=$?
if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
  echo "ombrelan-cmd --serve, faults: exit $rc, answers:"; echo "$got"; echo "wanted:"; echo "$want"; fail=1
fi
# A whole request followed by more text keeps its id in the fault; a request that gives its own id,
# command or args twice is refused as a repeated argument is (without an id when the id is repeated).
# A NUL byte is text like any other: it ends neither the line nor the request (after a request, inside
# one, in a string, at the start, escaped in the command's name).
want=$(cat <<'EOF2'
{"id":4,"fault":"the request is not valid JSON: invalid literal at byte 55"}
{"id":5,"fault":"the request is not valid JSON: unexpected '}'; expected end of input at byte 55"}
{"id":6,"fault":"the request is not valid JSON: unexpected '{'; expected end of input at byte 55"}
{"id":8,"fault":"the request is not valid JSON: unexpected ','; expected end of input at byte 55"}
{"id":null,"fault":"the request is not valid JSON: invalid literal at byte 31"}
{"id":11,"fault":"the request got key args twice"}
{"id":12,"fault":"the request got key command twice"}
{"id":null,"fault":"the request got key id twice"}
{"id":28,"fault":"the request is not valid JSON: invalid literal at byte 56"}
{"id":29,"fault":"the request is not valid JSON: invalid literal at byte 56"}
{"id":30,"fault":"the request is not valid JSON: invalid literal at byte 46"}
{"id":31,"fault":"the request is not valid JSON: invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at byte 59"}
{"id":null,"fault":"the request is not valid JSON: invalid literal at byte 1"}
{"id":32,"ok":false,"error":"Command folder_sync_device_name\u0000x not found"}
{"id":14,"ok":false,"error":"invalid args `request` for command `execute_http`: command execute_http got key request twice"}
EOF2
)
got=$({
  printf '%s\n' \
    '{"id":4,"command":"folder_sync_device_name","args":{}}x' \
    '{"id":5,"command":"folder_sync_device_name","args":{}}}}' \
    '{"id":6,"command":"folder_sync_device_name","args":{}}{"id":7}' \
    '{"id":8,"command":"folder_sync_device_name","args":{}},' \
    '{"id":9,"id":10,"command":"x"}x' \
    '{"id":11,"command":"folder_sync_device_name","args":{},"args":{"x":1}}' \
    '{"id":12,"command":"folder_sync_device_name","command":"execute_http"}' \
    '{"id":13,"id":13,"command":"folder_sync_device_name"}'
  printf '%s\000%s\n' \
    '{"id":28,"command":"folder_sync_device_name","args":{}}' 'x}}}' \
    '{"id":29,"command":"folder_sync_device_name","args":{}}' '' \
    '{"id":30,"command":"folder_sync_device_name",' '"args":{}}' \
    '{"id":31,"command":"folder_sync_device_name","args":{"a":"' '"}}' \
    '' '{"id":33,"command":"folder_sync_device_name"}'
  printf '%s\n' \
    '{"id":32,"command":"folder_sync_device_name\u0000x"}' \
    '{"id":14,"command":"execute_http","args":{"request":{},"request":{}}}'
} | "$cmd" --serve); rc=$?
if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
  echo "ombrelan-cmd --serve, text after a request and repeated keys: exit $rc, answers:"; echo "$got"
  echo "wanted:"; echo "$want"; fail=1
fi
# Answers written by the calls' threads while requests are still being read stay whole lines: 400 calls
# answered on the file pool, each id answered once by one line of JSON.
root=$(mktemp -d)
got=$(python3 -c "
import json
for i in range(400):
    print(json.dumps({'id': i, 'command': 'folder_sync_read', 'args': {'root': '$root', 'path': 'f%d.yaml' % i}}))
" | "$cmd" --serve | python3 -c "
import json, sys
ids = sorted(json.loads(line)['id'] for line in sys.stdin)
print('ok' if ids == list(range(400)) else 'answers: %d' % len(ids))
" 2>&1)
rmdir "$root"
if [ "$got" != ok ]; then echo "ombrelan-cmd --serve under many calls: $got"; fail=1; fi
# Requests keep being read while answers wait for a reader that reads nothing yet: 2,000 requests (about
# 1 MiB) written before the first answer is read, their answers (about 200 KiB) more than a pipe holds,
# are all answered. --help names the bound of what may wait.
got=$(python3 - "$cmd" <<'EOF'
import json, subprocess, sys, threading
serve = subprocess.Popen([sys.argv[1], "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
pad = "x" * 500
lines = b"".join(json.dumps({"id": i, "command": "local_model_list", "args": {"baseUrl": "ftp://h"}, "pad": pad})
                 .encode() + b"\n" for i in range(2000))
def write():
    serve.stdin.write(lines)
    serve.stdin.close()
writer = threading.Thread(target=write, daemon=True)
writer.start()
writer.join(120)
if writer.is_alive():
    serve.kill()
    print("it stopped reading requests while its answers waited")
    sys.exit()
answers = [json.loads(line) for line in serve.stdout]
serve.wait()
ids = sorted(a["id"] for a in answers if a.get("error", "").startswith("The local model URL must start"))
print("ok" if ids == list(range(2000)) and serve.returncode == 0 else "answers: %d, exit %d" % (len(ids), serve.returncode))
EOF
)
if [ "$got" != ok ]; then echo "ombrelan-cmd --serve, 2,000 requests before any answer is read: $got"; fail=1; fi
printf '%s\n' "$help" | grep -q "kept in memory up to 64 MiB" || { echo "ombrelan-cmd --help does not name the bound of waiting answers"; fail=1; }
printf '%s\n' "$help" | grep -q "temporary file" || { echo "ombrelan-cmd --help does not say where answers beyond it are kept"; fail=1; }
exit $fail
