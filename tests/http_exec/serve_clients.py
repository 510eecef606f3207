#!/usr/bin/python3
"""`ombrelan-cmd --serve` under the clients people write, against nginx and servers of our own.

Each client writes a set of execute_http requests and reads the answers in its own way: everything
written before the first answer is read, answers read at once, read slowly, read after being away,
read a byte at a time, standard input closed halfway. The bodies come plain, gzip (nginx's own,
chunked), deflate and brotli (left coded), with an announced length, chunked or ended by closing, more
or less than announced, at once or dripping, from 0 B to beyond the body cap, from nginx as it ships
and from an nginx that gives up on a client it could not write to for 5 s. Every request must be
answered once, with its id; every body must be what curl gets in the same run (cut at the cap); no
call may end by its time limit, for every server answers at once; no nginx may give up on us; the
process must exit 0.

Besides: quick calls made while calls to a server that stops after 20 MiB wait for it (each of those
ends by its own limit, no quick call waits for it); and answers beyond what the disk takes (a file
size limit stands for a full disk): a call whose answer cannot be kept fails saying so, the others are
whole.

usage: serve_clients.py OMBRELAN_CMD [--full]
  --full: the sizes and waits of the hand run (bodies to 64 MiB + 1, readers away 10 s and 40 s,
          reading at 1 to 40 MB/s) and the process's resident memory, printed as a table.
"""

import asyncio
import base64
import brotli
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BODY_CAP = 20 * 1024 * 1024
MIB = 1024 * 1024
STALL_SECONDS = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def body_of(size, seed):
    """Bytes that compress about as a JSON page does."""
    rnd = random.Random(seed)
    alphabet = b'abcdefghijklmnopqrstuvwxyz0123456789 {}":,\n'
    block = bytes(rnd.choice(alphabet) for _ in range(min(size, 1 << 16)))
    return (block * (size // max(len(block), 1) + 1))[:size]


class Nginx:
    """nginx serving files of the given sizes, as they are (/plain/) and gzip-coded on the fly (/gzip/)."""

    def __init__(self, sizes):
        self.prefix = tempfile.mkdtemp(prefix="serve-clients-nginx-")
        os.chmod(self.prefix, 0o755)
        www = os.path.join(self.prefix, "www")
        for folder in ("plain", "gzip"):
            os.makedirs(os.path.join(www, folder))
        for size in sizes:
            data = body_of(size, size)
            for folder in ("plain", "gzip"):
                with open(os.path.join(www, folder, "%d.bin" % size), "wb") as f:
                    f.write(data)
        for root, dirs, files in os.walk(self.prefix):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
        self.port = free_port()
        self.impatient_port = free_port()
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write("""
worker_processes 1;
daemon off;
pid %(p)s/nginx.pid;
error_log %(p)s/error.log info;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path %(p)s/tmp-body; proxy_temp_path %(p)s/tmp-proxy; fastcgi_temp_path %(p)s/tmp-fcgi;
  uwsgi_temp_path %(p)s/tmp-uwsgi; scgi_temp_path %(p)s/tmp-scgi;
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    root %(p)s/www;
    location /plain/ { gzip off; }
    location /gzip/ { gzip on; gzip_types *; gzip_min_length 0; }
  }
  server {
    listen 127.0.0.1:%(impatient)d backlog=4096;
    send_timeout 5s;
    root %(p)s/www;
    location /plain/ { gzip off; }
    location /gzip/ { gzip on; gzip_types *; gzip_min_length 0; }
  }
}
""" % {"p": self.prefix, "port": self.port, "impatient": self.impatient_port})
        self.process = subprocess.Popen(
            ["nginx", "-p", self.prefix, "-e", os.path.join(self.prefix, "error.log"), "-c",
             os.path.join(self.prefix, "nginx.conf")], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " + open(os.path.join(self.prefix, "error.log")).read())
                time.sleep(0.05)

    def url(self, coding, size, impatient=False):
        return "http://127.0.0.1:%d/%s/%d.bin" % (self.impatient_port if impatient else self.port, coding, size)

    def gave_up(self):
        """How many times nginx gave up on a client it could not write to."""
        with open(os.path.join(self.prefix, "error.log"), errors="replace") as log:
            return sum("timed out" in line for line in log)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)


class OwnServer:
    """Bodies nginx does not send: /<coding>/<framing>/<size>[/<piece>/<ms>] with coding plain, deflate or
    br (sent coded whatever was asked for) and framing length, chunked, close (ended by closing), more
    (100 bytes beyond the announced length), less (closed at half of it) or stall (1 MiB more announced
    than sent, the connection then kept open and silent); with a piece size and a pause, the body
    drips."""

    def __init__(self):
        self.bodies = {}
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                asyncio.start_server(self.handle, "127.0.0.1", 0, backlog=4096))
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        started.wait()

    def coded(self, coding, size):
        key = (coding, size)
        if key not in self.bodies:
            data = body_of(size, size + 1)
            if coding == "deflate":
                data = zlib.compress(data, 6)
            elif coding == "br":
                data = brotli.compress(data, quality=4)
            self.bodies[key] = data
        return self.bodies[key]

    async def handle(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            parts = head.split(b" ")[1].decode().strip("/").split("/")
            coding, framing, size = parts[0], parts[1], int(parts[2])
            piece, pause = (int(parts[3]), int(parts[4]) / 1000) if len(parts) > 4 else (1 << 20, 0)
            data = self.coded(coding, size)
            fields = ["HTTP/1.1 200 OK", "Connection: close"]
            if coding != "plain":
                fields.append("Content-Encoding: " + coding)
            if framing in ("length", "more", "less"):
                fields.append("Content-Length: %d" % len(data))
            if framing == "stall":
                fields.append("Content-Length: %d" % (len(data) + MIB))
            if framing == "chunked":
                fields.append("Transfer-Encoding: chunked")
            writer.write(("\r\n".join(fields) + "\r\n\r\n").encode())
            payload = data + b"beyond" * 17 if framing == "more" else data[:len(data) // 2] if framing == "less" else data
            for at in range(0, len(payload), piece):
                chunk = payload[at:at + piece]
                writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk) if framing == "chunked" else chunk)
                await writer.drain()
                if pause:
                    await asyncio.sleep(pause)
            if framing == "chunked":
                writer.write(b"0\r\n\r\n")
            await writer.drain()
            if framing == "stall":
                await reader.read()  # until the client gives up
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)


def curl_body(url, decode):
    """The body as curl gets it (decoded when the executor decodes it too), cut at the cap; None when curl
    fails."""
    run = subprocess.run(["curl", "-s", "--max-time", "120"] + (["--compressed"] if decode else []) + [url],
                         capture_output=True)
    if run.returncode != 0:
        return None
    return hashlib.sha256(run.stdout[:BODY_CAP]).hexdigest()


def resident_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def request_of(url):
    """An execute_http request for `url`, or for (url, time limit in ms)."""
    url, limit = url if isinstance(url, tuple) else (url, 0)
    return {"method": "GET", "url": url, "timeoutMs": limit}


def run_client(cmd, urls, client, pace=None, file_limit=None):
    """Runs one client against `ombrelan-cmd --serve`; gives the answers by id, the exit code and the most
    resident memory seen. `pace`: seconds to wait before each request (a list as long as `urls`);
    `file_limit`: the file size limit of the process, in bytes."""
    kind, _, value = client.partition(":")
    cache = tempfile.mkdtemp(prefix="serve-clients-cache-")

    def limit_files():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, resource.RLIM_INFINITY))

    serve = subprocess.Popen([cmd, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
                             env=dict(os.environ, XDG_CACHE_HOME=cache),
                             preexec_fn=limit_files if file_limit else None)
    lines = [json.dumps({"id": i, "command": "execute_http",
                         "args": {"request": request_of(url)}}).encode() + b"\n"
             for i, url in enumerate(urls)]
    if kind == "closed-halfway":
        lines = lines[:len(lines) // 2]
    pause_at = int(value) if kind == "writes-first" else -1
    peak = [0]
    done = threading.Event()
    moved = [time.monotonic()]  # when a request was last written or an answer's byte read
    stalled = []

    def watch():
        # A process that takes no request and gives no answer for two minutes has stopped for good.
        while not done.wait(0.05):
            peak[0] = max(peak[0], resident_kib(serve.pid))
            if time.monotonic() - moved[0] > STALL_SECONDS and not stalled:
                stalled.append(True)
                serve.kill()

    def write():
        try:
            for n, line in enumerate(lines):
                if n == pause_at:
                    time.sleep(1)  # the caller works out its next requests
                if pace:
                    time.sleep(pace[n])
                serve.stdin.write(line)
                moved[0] = time.monotonic()
            serve.stdin.close()
        except BrokenPipeError:
            pass

    threading.Thread(target=watch, daemon=True).start()
    writer = threading.Thread(target=write, daemon=True)
    if kind == "writes-first":
        write()
    else:
        writer.start()
    if kind == "away":
        time.sleep(float(value))
        moved[0] = time.monotonic()
    answers = {}
    parts = []
    started = time.monotonic()
    taken = 0
    while True:
        chunk = serve.stdout.read(1 if kind == "byte-at-a-time" else 1 << 16)
        if not chunk:
            break
        taken += len(chunk)
        moved[0] = time.monotonic()
        if kind == "rate":
            ahead = started + taken / (float(value) * 1e6) - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        while True:
            end = chunk.find(b"\n")
            if end < 0:
                parts.append(chunk)
                break
            parts.append(chunk[:end])
            chunk = chunk[end + 1:]
            answer = json.loads(b"".join(parts))
            parts.clear()
            answer["order"] = sum(len(got) for got in answers.values())
            answers.setdefault(answer.get("id"), []).append(answer)
    if writer.is_alive():
        writer.join()
    code = serve.wait()
    done.set()
    shutil.rmtree(cache, ignore_errors=True)
    return answers, code, peak[0], len(lines), bool(stalled)


TIMES_OUT = "times out"  # what is expected of a call to a server slower than its limit
UNKEPT = "The answer could not be kept for its reader: "


def check(urls, expected, answers, count, may_go_unkept=False):
    """What went wrong, in words (empty when nothing did). `may_go_unkept`: a call may fail for want of
    disk, saying so."""
    faults = []
    if sorted(answers) != list(range(count)):
        faults.append("answered ids %s of %d" % (len(answers), count))
    for i in range(count):
        got = answers.get(i, [])
        if len(got) != 1:
            faults.append("request %d answered %d times" % (i, len(got)))
            continue
        answer = got[0]
        want = expected[urls[i]]
        if may_go_unkept and not answer.get("ok") and answer.get("error", "").startswith(UNKEPT):
            continue
        if want == TIMES_OUT:
            if answer.get("error") != "The request timed out":
                faults.append("%s: %s" % (urls[i], answer.get("error", "answered")))
        elif answer.get("ok"):
            digest = hashlib.sha256(base64.b64decode(answer["result"]["bodyBase64"])).hexdigest()
            if want is None or digest != want:
                faults.append("%s: body differs from curl's" % str(urls[i]))
        elif want is not None or "timed out" in answer.get("error", ""):
            faults.append("%s: %s" % (urls[i], answer.get("error")))
    return faults


def main():
    cmd = sys.argv[1]
    full = "--full" in sys.argv[2:]
    sizes = [0, 1, 64 * 1024 + 1, 3 * MIB + 1, 21 * MIB] + ([64 * MIB + 1] if full else [])
    nginx = Nginx(sizes)
    own = OwnServer()
    try:
        bodies = [nginx.url("plain", s, impatient) for s in sizes for impatient in (False, True)]
        bodies += [nginx.url("gzip", s, impatient) for s in sizes if s > 0 for impatient in (False, True)]
        bodies += [own.url(p) for p in (
            "plain/close/%d" % (3 * MIB + 1), "plain/chunked/%d" % (21 * MIB), "deflate/length/65537",
            "br/chunked/65537", "plain/more/65537", "plain/less/65537", "plain/length/%d/65536/20" % MIB)]
        small = [u for u in bodies if u.endswith(("/0.bin", "/1.bin", "/65537.bin", "/65537"))]
        expected = {u: curl_body(u, "/gzip/" in u) for u in bodies}
        # Four calls to a server that stops after 20 MiB, then quick calls one after another: each waits
        # for its own server alone.
        stall_limit, quick_every = (40000, 3) if full else (12000, 1)
        stalls = [(own.url("plain/stall/%d" % (20 * MIB)), stall_limit)] * 4
        quick = [(own.url("plain/length/1024"), 6000)] * 4 + [(nginx.url("plain", 1), 6000)]
        expected.update({u: TIMES_OUT for u in stalls})
        expected.update({u: curl_body(u[0], False) for u in quick})
        waits = ["away:10", "away:40", "rate:1", "rate:10", "rate:40"] if full else ["away:8", "rate:20"]
        # A caller that writes big requests, then (after a while) a great many small ones, all before it
        # reads a single answer.
        writes_first = bodies * 3 + [nginx.url("plain", 1)] * 3000
        clients = [("writes-first:%d" % (len(bodies) * 3), writes_first), ("at-once", bodies * 3),
                   ("closed-halfway", bodies * 2),
                   ("byte-at-a-time", small * 2)] + [(w, bodies * (1 if w == "rate:1" else 3)) for w in waits]
        # Fault 2 of the hand runs: 64 bodies of 20 MiB and a reader away longer than nginx waits.
        if full:
            clients.append(("away:12", [nginx.url("plain", 21 * MIB, True)] * 64))
        runs = [(client, urls, {}) for client, urls in clients]
        runs.append(("at-once", stalls + quick, {"pace": [0] * 4 + [quick_every] * 5}))
        # Beyond what the disk takes: a file of 30 MiB at most beside the 64 MiB in memory.
        runs.append(("away:3", bodies * 2, {"file_limit": 30 * MIB}))
        failed = False
        print("%-20s %6s %9s %10s %8s  %s" % ("client", "calls", "seconds", "peak MiB", "exit", "faults"), flush=True)
        for client, urls, extra in runs:
            started = time.monotonic()
            gave_up = nginx.gave_up()
            answers, code, peak, count, stalled = run_client(cmd, urls, client, **extra)
            unkept = "file_limit" in extra
            faults = (["nothing moved for %d s" % STALL_SECONDS] if stalled else []) + check(
                urls, expected, answers, count, unkept)
            if code != 0:
                faults.append("exit %d" % code)
            if nginx.gave_up() > gave_up:
                faults.append("nginx gave up on %d connections" % (nginx.gave_up() - gave_up))
            lost = sum(1 for got in answers.values() for a in got if a.get("error", "").startswith(UNKEPT))
            if "pace" in extra:
                # Every quick call comes back before any call to the stalled server ends (by its limit):
                # none waits for that server.
                order = lambda ids: [a["order"] for i in ids for a in answers.get(i, [])]
                stalled_first = min(order(range(len(stalls))), default=0)
                late = [o for o in order(range(len(stalls), count)) if o > stalled_first]
                if late:
                    faults.append("%d quick calls came back after a stalled one ended" % len(late))
            if unkept and lost == 0:
                faults.append("no answer went beyond what the disk takes")
            if unkept:
                client += " disk full"
            elif "pace" in extra:
                client = "quick beside stalls"
            failed = failed or bool(faults)
            print("%-20s %6d %9.1f %10d %8d  %s%s" % (client, count, time.monotonic() - started, peak // 1024, code,
                                                     "; ".join(faults[:5]) or "none",
                                                     " (%d not kept)" % lost if unkept else ""), flush=True)
        return 1 if failed else 0
    finally:
        nginx.stop()


if __name__ == "__main__":
    sys.exit(main())
