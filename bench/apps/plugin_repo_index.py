#!/usr/bin/env python3
"""The plugin repository's public index of 200 entries with 5 releases each,
fetched with wrk, against a static file of the same bytes served by the
program's own file route (/uploads/*, web::Static) in the same run.

    bench/apps/plugin_repo_index.py <terminal or terminal_testedition binary>

Starts the program in a temporary directory, signs up, fills one public
repository through the owner routes, checks that the static copy has the
index's bytes, then runs `wrk $WRK_ARGS` (default -t4 -c32 -d10s) against each.
"""
import http.cookiejar
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ENTRIES = 200
RELEASES = 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Client:
    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        self.crumb = ""

    def call(self, method, path, body=None, content_type="application/json"):
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", content_type)
        if self.crumb:
            req.add_header("X-CSRF-Token", self.crumb)
        with self.opener.open(req, timeout=30) as res:
            return res.read()

    def json(self, method, path, body=None, content_type="application/json"):
        out = json.loads(self.call(method, path, body, content_type))
        if isinstance(out, dict) and out.get("result") is False:
            raise SystemExit(f"{path}: {out}")
        return out

    def refresh_crumb(self):
        self.crumb = self.json("GET", "/crumb")["data"]["crumb"]


def wrk(url, args):
    out = subprocess.run(["wrk", *args.split(), url], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    wrk_args = os.environ.get("WRK_ARGS", "-t4 -c32 -d10s")
    work = tempfile.mkdtemp(prefix="plugin-repo-bench-")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    env = dict(os.environ, KVT_CREDENTIAL_DIR=os.path.join(work, "cred"))
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen(
        [binary, "serve", "--address", f"127.0.0.1:{port}", "--data-dir", os.path.join(work, "data"),
         "--db-path", os.path.join(work, "terminal.db"), "--session-db-path", os.path.join(work, "session.db")],
        cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        c = Client(base)
        for _ in range(300):
            try:
                c.refresh_crumb()
                break
            except OSError:
                time.sleep(0.2)
        c.json("POST", "/signup/email", {"email": "bench@example.org", "username": "benchuser",
                                        "password": "Secret-123", "dateFormat": "yyyy-MM-dd", "timeFormat": "HH:mm"})
        c.json("POST", "/signin/email", {"email": "bench@example.org", "password": "Secret-123"})
        c.refresh_crumb()
        c.json("POST", "/api/apps/enable", {"appId": "brimel_plugin_repo"})
        repo = c.json("POST", "/api/plugin_repo/repos/create", {"name": "Bench", "slug": "bench", "isPublic": True})
        repo_id = repo["data"]["id"]
        boundary = "benchboundary42"
        wasm = b"\0asm\x01\0\0\0" + b"x" * 4096
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.wasm\"\r\n"
                f"Content-Type: application/wasm\r\n\r\n").encode() + wasm + f"\r\n--{boundary}--\r\n".encode()
        sha = c.json("POST", "/api/plugin_repo/files/upload", body,
                     f"multipart/form-data; boundary={boundary}")["data"]["sha256"]
        for i in range(ENTRIES):
            e = c.json("POST", "/api/plugin_repo/plugins/create", {
                "pluginId": f"bench-plugin-{i}", "appId": "datasrc", "category": "cex", "name": f"Bench {i}",
                "description": "A plugin of the benchmark repository", "author": "bench",
                "tags": ["spot", "bench"], "repoIds": [repo_id]})
            for r in range(RELEASES):
                c.json("POST", "/api/plugin_repo/releases/create", {
                    "pluginEntryId": e["data"]["id"], "version": f"1.{r}.0", "sha256": sha, "channel": "stable",
                    "changelog": f"Release {r}", "ticket": "{\"v\":1}", "ticketSig": "c2ln"})
        index_url = f"{base}/pubrest/plugin_repo/v1/bench/index"
        index = urllib.request.urlopen(index_url).read()
        uploads = os.path.join(work, "uploads")
        os.makedirs(uploads, exist_ok=True)
        with open(os.path.join(uploads, "index.json"), "wb") as f:
            f.write(index)
        static_url = f"{base}/uploads/index.json"
        if urllib.request.urlopen(static_url).read() != index:
            raise SystemExit("the static copy differs from the index")
        served = wrk(index_url, wrk_args)
        static = wrk(static_url, wrk_args)
        print(f"index of {ENTRIES} entries x {RELEASES} releases: {len(index)} bytes (wrk {wrk_args})")
        print(f"{'signed index (/pubrest)':32} {served:12.0f} req/s")
        print(f"{'same bytes (/uploads)':32} {static:12.0f} req/s")
        print(f"{'index / static':32} {served / static:12.2f}x")
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
