#!/usr/bin/python3
"""A loopback stand-in of the OAuth consent and token endpoints and the parts
of the YouTube Data API a broadcast uses. Prints its port on the first line,
then serves until stdin closes. GET /calls answers every request it saw.
The consent endpoint approves at once: it redirects to the redirect URI with
the code "good" and the state it was given. GET /gate/close makes code
exchanges at the token endpoint wait until GET /gate/open; GET /gate answers
how many wait."""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

INGEST = sys.argv[1] if len(sys.argv) > 1 else "rtmp://127.0.0.1:1935/live2/"
calls = []
streams = {}
counter = {"s": 0, "b": 0}
lock = threading.Lock()
gate = threading.Event()
gate.set()
waiting = {"n": 0}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body):
        with lock:
            calls.append({"method": self.command, "path": self.path,
                          "auth": self.headers.get("Authorization", ""),
                          "type": self.headers.get("Content-Type", ""),
                          "body": body})

    def do_GET(self):
        self.record("")
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/calls":
            with lock:
                return self.answer(200, calls)
        if url.path == "/gate/close":
            gate.clear()
            return self.answer(200, {})
        if url.path == "/gate/open":
            gate.set()
            return self.answer(200, {})
        if url.path == "/gate":
            with lock:
                return self.answer(200, {"waiting": waiting["n"]})
        if url.path == "/o/oauth2/v2/auth":
            want = {"client_id": "cid", "response_type": "code", "access_type": "offline",
                    "prompt": "consent", "scope": "https://www.googleapis.com/auth/youtube"}
            if any(q.get(k, [""])[0] != v for k, v in want.items()) or not q.get("state") \
                    or not q.get("redirect_uri"):
                return self.answer(400, {"error": "invalid_request"})
            to = q["redirect_uri"][0] + "?" + urllib.parse.urlencode(
                {"code": "good", "state": q["state"][0]})
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.headers.get("Authorization") not in ("Bearer at1", "Bearer at2"):
            return self.answer(401, {"error": "unauthorized"})
        if url.path == "/youtube/v3/channels":
            return self.answer(200, {"items": [{"snippet": {"title": "My Channel"}}]})
        if url.path == "/youtube/v3/liveStreams":
            sid = q.get("id", [""])[0]
            with lock:
                items = [streams[sid]] if sid in streams else []
            return self.answer(200, {"items": items})
        self.answer(404, {"error": "no such path"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        self.record(body)
        url = urllib.parse.urlparse(self.path)
        if url.path == "/token":
            form = urllib.parse.parse_qs(body)
            grant = form.get("grant_type", [""])[0]
            if form.get("client_secret", [""])[0] != "sec":
                return self.answer(401, {"error": "invalid_client"})
            if grant == "authorization_code" and not gate.is_set():
                with lock:
                    waiting["n"] += 1
                gate.wait()
                with lock:
                    waiting["n"] -= 1
            if grant == "authorization_code" and form.get("code", [""])[0] == "good":
                return self.answer(200, {"access_token": "at1", "refresh_token": "rt1"})
            if grant == "refresh_token" and form.get("refresh_token", [""])[0] == "rt1":
                return self.answer(200, {"access_token": "at2"})
            return self.answer(400, {"error": "invalid_grant"})
        if self.headers.get("Authorization") not in ("Bearer at1", "Bearer at2"):
            return self.answer(401, {"error": "unauthorized"})
        if url.path == "/youtube/v3/liveStreams":
            with lock:
                counter["s"] += 1
                sid = "s%d" % counter["s"]
                streams[sid] = {"id": sid, "cdn": {"ingestionInfo": {
                    "ingestionAddress": INGEST, "streamName": "KEY-" + sid}}}
                return self.answer(200, streams[sid])
        if url.path == "/youtube/v3/liveBroadcasts":
            with lock:
                counter["b"] += 1
                return self.answer(200, {"id": "b%d" % counter["b"]})
        self.answer(404, {"error": "no such path"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
