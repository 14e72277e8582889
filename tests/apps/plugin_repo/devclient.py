#!/usr/bin/python3
"""A developer tool for a plugin repository of a terminal server.

Every call is signed with the developer key's secret: HMAC-SHA256, keyed
with the secret's text, over the Unix-seconds timestamp, the method, the
path as sent and the raw body, joined without separator, in lower-case hex,
sent in "X-API-Key", "X-Timestamp" and "X-Signature".

Release tickets are signed with the author's Ed25519 key over the ticket's
canonical JSON: no white space, members sorted by key, strings escaped as
the server's plugin host reads them.

Only the Python standard library and the Debian "python3-cryptography"
package are used.

  devclient.py --url URL --key KEY --secret SECRET whoami
  devclient.py ... upload FILE
  devclient.py ... register-key --seed-hex HEX [--key-version N]
  devclient.py ... publish FILE --seed-hex HEX [--key-version N] [--channel C] [--changelog T]
  devclient.py canonical < ticket.json
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

PREFIX = "/extapi/plugin_repo/v1"


def sign_request(secret, timestamp, method, path, body):
    """The request signature: hex HMAC-SHA256 over timestamp, method, path and body."""
    msg = str(timestamp).encode() + method.encode() + path.encode() + body
    return hmac.new(secret.encode(), msg, hashlib.sha256).hexdigest()


def _canonical_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch in "<>&" or o < 0x20 or o in (0x2028, 0x2029):
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical_json(v):
    """The canonical text that release tickets are signed in."""
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(_canonical_string(k) + ":" + canonical_json(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical_json(x) for x in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "null"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return _canonical_string(v)
    raise TypeError("tickets hold only objects, lists, texts, integers and booleans")


def author_key(seed_hex):
    """The Ed25519 key of a 32-byte seed, its raw public key and the key ID the server derives."""
    priv = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key_id = "ed25519:" + base64.urlsafe_b64encode(hashlib.sha256(raw).digest()[:16]).decode().rstrip("=")
    return priv, raw, key_id


def sign_ticket(seed_hex, ticket):
    """The standard base64 Ed25519 signature over the ticket's canonical form."""
    priv, _, _ = author_key(seed_hex)
    return base64.b64encode(priv.sign(canonical_json(ticket).encode("utf-8"))).decode()


class Client:
    def __init__(self, url, key, secret):
        self.url = url.rstrip("/")
        self.key = key
        self.secret = secret

    def call(self, endpoint, body=b"", content_type="application/json"):
        path = PREFIX + endpoint
        ts = int(time.time())
        req = urllib.request.Request(self.url + path, data=body, method="POST")
        req.add_header("Content-Type", content_type)
        req.add_header("X-API-Key", self.key)
        req.add_header("X-Timestamp", str(ts))
        req.add_header("X-Signature", sign_request(self.secret, ts, "POST", path, body))
        with urllib.request.urlopen(req, timeout=60) as resp:
            return json.loads(resp.read().decode())

    def call_json(self, endpoint, obj):
        return self.call(endpoint, json.dumps(obj).encode())

    def upload(self, path):
        with open(path, "rb") as f:
            data = f.read()
        boundary = "devclient" + os.urandom(8).hex()
        body = (
            ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: application/wasm\r\n\r\n" % (boundary, os.path.basename(path))).encode()
            + data + ("\r\n--%s--\r\n" % boundary).encode()
        )
        return self.call("/files/upload", body, "multipart/form-data; boundary=" + boundary)


def main(argv):
    p = argparse.ArgumentParser(description="plugin repository developer tool")
    p.add_argument("--url")
    p.add_argument("--key")
    p.add_argument("--secret")
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("whoami")
    up = sub.add_parser("upload")
    up.add_argument("file")
    reg = sub.add_parser("register-key")
    reg.add_argument("--seed-hex", required=True)
    reg.add_argument("--key-version", type=int, default=1)
    pub = sub.add_parser("publish")
    pub.add_argument("file")
    pub.add_argument("--plugin-id", required=True)
    pub.add_argument("--version", required=True)
    pub.add_argument("--seed-hex", required=True)
    pub.add_argument("--key-version", type=int, default=1)
    pub.add_argument("--channel", default="stable")
    pub.add_argument("--changelog", default="")
    sub.add_parser("canonical")
    a = p.parse_args(argv)

    if a.cmd == "canonical":
        sys.stdout.write(canonical_json(json.loads(sys.stdin.read())))
        return 0
    c = Client(a.url, a.key, a.secret)
    if a.cmd == "whoami":
        out = c.call("/whoami")
    elif a.cmd == "upload":
        out = c.upload(a.file)
    elif a.cmd == "register-key":
        _, raw, key_id = author_key(a.seed_hex)
        out = c.call_json("/keys/register", {"keyId": key_id, "pubkey": base64.b64encode(raw).decode(),
                                             "keyVersion": a.key_version})
    else:
        up = c.upload(a.file)
        if not up.get("result"):
            print(json.dumps(up))
            return 1
        sha = up["data"]["sha256"]
        _, _, key_id = author_key(a.seed_hex)
        ticket = {"v": 1, "pluginId": a.plugin_id, "version": a.version, "sha256": sha, "keyId": key_id,
                  "keyVersion": a.key_version, "issuedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
        out = c.call_json("/releases/publish", {"sha256": sha, "channel": a.channel, "changelog": a.changelog,
                                                "ticket": canonical_json(ticket),
                                                "ticketSig": sign_ticket(a.seed_hex, ticket)})
    print(json.dumps(out))
    return 0 if out.get("result") else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
