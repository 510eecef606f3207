#!/bin/sh
# The version has one source, the project() line of CMakeLists.txt, and everything built from it reports
# that version: the program file (as the release signing reads it), the Debian package and the user
# agent of HTTP requests sent from this computer. (The shell's app version and the version the web UI
# sends to the cloud are checked in the real window, tests/desktop.)
#   version_test.sh <source folder> <build folder> <ombrelan> <ombrelan-cmd>
source_dir="$1" build_dir="$2" program="$3" cmd="$4"
fail=0
version=$(sed -n 's/^project(ombrelan VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "CMakeLists.txt names no project version"; exit 1; }

stamped=$("$source_dir/tools/release-version.sh" "$program")
[ "$stamped" = "$version" ] || { echo "the program file is stamped \"$stamped\", not \"$version\""; fail=1; }

grep -q "^set(CPACK_PACKAGE_VERSION \"$version\")$" "$build_dir/CPackConfig.cmake" ||
  { echo "the Debian package's version is not $version: $(grep CPACK_PACKAGE_VERSION "$build_dir/CPackConfig.cmake")"; fail=1; }

agent=$(python3 - "$cmd" <<'EOF'
import base64, http.server, json, subprocess, sys, threading
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.headers.get("User-Agent", "").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
threading.Thread(target=server.serve_forever, daemon=True).start()
request = {"request": {"method": "GET", "url": "http://127.0.0.1:%d/" % server.server_address[1]}}
answer = subprocess.run([sys.argv[1], "execute_http", json.dumps(request)], capture_output=True, text=True)
print(base64.b64decode(json.loads(answer.stdout)["bodyBase64"]).decode() if answer.returncode == 0 else answer.stderr)
EOF
)
[ "$agent" = "Ombrelan-Desktop/$version" ] || { echo "execute_http sends the user agent \"$agent\""; fail=1; }
exit $fail
