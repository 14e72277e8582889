#!/usr/bin/python3
"""A webhook receiver on loopback for the plugin repository tests.

Prints the port it listens on, then answers one POST (or gives up after the
number of seconds in argv[1]) and prints the request's path, then its body
on one line, and exits.
"""
import http.server
import sys


class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.server.seen = (self.path, body.decode("utf-8", "replace").replace("\n", " "))

    def log_message(self, *args):
        pass


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
    server.seen = ("", "")
    server.timeout = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    print(server.server_address[1], flush=True)
    server.handle_request()
    print(server.seen[0], flush=True)
    print(server.seen[1], flush=True)


if __name__ == "__main__":
    main()
