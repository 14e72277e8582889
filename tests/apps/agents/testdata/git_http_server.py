"""Smart-HTTP git server for tests: git http-backend behind a loopback HTTP
server that demands Basic auth as x-access-token:<token>.

Usage: git_http_server.py ROOT TOKEN PORTFILE LOGFILE [FAILFILE]

Writes the bound port to PORTFILE and one line per request to LOGFILE:
"<METHOD> <path> auth=none|ok|bad".

While FAILFILE exists, every fetch (POST git-upload-pack) gets only the
first half of its answer, and the entries of the directory named in
FAILFILE at that moment are logged as "scratch=<name>,<name>...".
"""
import base64
import http.server
import os
import subprocess
import sys
import threading

ROOT, TOKEN, PORTFILE, LOGFILE = sys.argv[1:5]
FAILFILE = sys.argv[5] if len(sys.argv) > 5 else None
WANT = "Basic " + base64.b64encode(("x-access-token:" + TOKEN).encode()).decode()
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        # One request per connection keeps the replies simple to frame.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        auth = self.headers.get("Authorization")
        state = "none" if auth is None else ("ok" if auth == WANT else "bad")
        data = self.body()
        with LOCK, open(LOGFILE, "a") as f:
            f.write("%s %s auth=%s\n" % (self.command, self.path, state))
        if state != "ok":
            self.reply(401, [("WWW-Authenticate", 'Basic realm="git"')], b"")
            return
        path, _, query = self.path.partition("?")
        env = {
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(data)),
            "REMOTE_USER": "x-access-token",
            "REMOTE_ADDR": "127.0.0.1",
            "PATH": "/usr/bin:/bin",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
        proto = self.headers.get("Git-Protocol")
        if proto:
            env["GIT_PROTOCOL"] = proto
        out = subprocess.run(["/usr/lib/git-core/git-http-backend"], input=data, env=env,
                             capture_output=True).stdout
        sep = out.find(b"\r\n\r\n")
        if sep >= 0:
            head, body = out[:sep], out[sep + 4:]
        else:
            sep = out.find(b"\n\n")
            head, body = out[:sep], out[sep + 2:]
        status, headers = 200, []
        for line in head.replace(b"\r\n", b"\n").split(b"\n"):
            if not line:
                continue
            k, _, v = line.decode().partition(":")
            v = v.strip()
            if k.lower() == "status":
                status = int(v.split()[0])
            else:
                headers.append((k, v))
        if FAILFILE and self.command == "POST" and path.endswith("/git-upload-pack") and os.path.exists(FAILFILE):
            with open(FAILFILE) as f:
                watched = f.read().strip()
            with LOCK, open(LOGFILE, "a") as f:
                f.write("scratch=%s\n" % ",".join(sorted(os.listdir(watched))))
            body = body[: len(body) // 2]
        self.reply(status, headers, body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
