#!/bin/bash
# tools/install-deps.sh with every Debian package present: it ends with 0 only when Node.js is new
# enough for the web build, and otherwise says what to install. $1 is the script.
script="$1"
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# dpkg-query reports every package installed; grep and id are the real ones; node and npm are fakes.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$fake/dpkg-query"
printf '#!/bin/sh\necho 10.9.0\n' >"$fake/npm"
chmod +x "$fake/dpkg-query" "$fake/npm"
for tool in grep id; do ln -s "$(command -v "$tool")" "$fake/$tool"; done

fail=0
check() {  # check <node --version output, or "none"> <expected exit> <text the message holds; "" for none>
  rm -f "$fake/node"
  if [ "$1" != none ]; then printf '#!/bin/sh\necho %s\n' "$1" >"$fake/node"; chmod +x "$fake/node"; fi
  err=$(PATH="$fake" /bin/bash "$script" 2>&1 >/dev/null); rc=$?
  if [ "$rc" != "$2" ] || { [ -z "$3" ] && [ -n "$err" ]; } || ! case "$err" in *"$3"*) true ;; *) false ;; esac; then
    echo "node $1: exit $rc, message: $err (wanted exit $2 and a message holding: $3)"; fail=1
  fi
}
check v18.19.0 1 "Node.js v18.19.0 is too old for the web UI's build tools"
check v20.18.3 1 "Install Node.js 22 LTS (or 20.19 or newer)"
check v21.7.3 1 "is too old"
check v22.11.0 1 "is too old"
check v20.19.0 0 ""
check v22.12.0 0 ""
check v24.1.0 0 ""
check none 1 "which this machine does not have"
check "not-a-version" 1 "Could not read the version of Node.js"
exit $fail
