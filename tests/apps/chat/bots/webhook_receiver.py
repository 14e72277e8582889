#!/usr/bin/python3
"""A bot's webhook receiver, written as a bot author would with the standard
library only. It listens on loopback, writes its port to PORT_FILE, answers
COUNT posts and prints one verdict line per post: "valid <kind> <body sha>"
when X-Chat-Signature is the lower-case hex HMAC-SHA256 of the exact body
keyed with the secret text, else "invalid". Valid posts get 204, others 401.

usage: webhook_receiver.py PORT_FILE SECRET COUNT
"""
import hashlib
import hmac
import http.server
import json
import os
import sys

port_file, secret, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
verdicts = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        want = hmac.new(secret, body, hashlib.sha256).hexdigest()
        got = self.headers.get("X-Chat-Signature", "")
        ok = hmac.compare_digest(want, got) and self.headers.get("Content-Type") == "application/json"
        if ok:
            doc = json.loads(body)
            verdicts.append("valid %s %s" % (doc["kind"], hashlib.sha256(body).hexdigest()))
        else:
            verdicts.append("invalid")
        self.send_response(204 if ok else 401)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
# A post that never comes ends the wait instead of hanging the test.
server.timeout = 30
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
for _ in range(count):
    server.handle_request()
print("\n".join(verdicts))
