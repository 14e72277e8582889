#!/usr/bin/python3
"""Signed contact claims as another instance would make them, with the
Debian python3-cryptography module: Ed25519 over the fields joined with ":".

usage: contact_claims.py BASE_URL CODE_OPEN CODE_ONCE

CODE_OPEN is an invite without a use limit, CODE_ONCE one of a single use.
Prints one JSON object naming each check's reply; exits 0 when it ran.
"""
import json
import sys
import threading
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def new_identity():
    key = Ed25519PrivateKey.generate()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return key, "ed25519_" + raw.hex()


def post(url, body):
    data = json.dumps(body).encode()
    # The endpoint limits calls per address: a refused one waits for the
    # bucket and goes again.
    for _ in range(120):
        req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 429:
                time.sleep(0.5)
                continue
            return json.loads(e.read() or b"{}")
    raise SystemExit("rate limit never lifted")


def redeem(base, code, key, pubkey, ts, handle, sign_code=None, sig=None):
    message = ":".join(["chat-contact-redeem", sign_code or code, pubkey, str(ts)]).encode()
    body = {"pubkey": pubkey, "handle": handle, "sig": sig or key.sign(message).hex(), "ts": ts}
    return body, post(f"{base}/extapi/chat/v1/contact-invite/{code}/redeem", body)


def main():
    base, code_open, code_once = sys.argv[1:4]
    out = {}
    now = int(time.time())
    key, pub = new_identity()
    # Too old by one second more than the bound: the delay of the call only
    # makes it older.
    _, out["old301"] = redeem(base, code_open, key, pub, now - 301, "old")
    # In the future by more than the bound, with a margin for the delay of
    # the call (retries on the rate limit included), which brings it closer.
    key3, pub3 = new_identity()
    _, out["future360"] = redeem(base, code_open, key3, pub3, int(time.time()) + 360, "ahead")
    # In the future by less than the bound: the delay only brings it closer.
    future = int(time.time()) + 299
    body, out["future299"] = redeem(base, code_open, key, pub, future, "soon")
    # The very same claim again: its signature was just seen.
    out["replay"] = post(f"{base}/extapi/chat/v1/contact-invite/{code_open}/redeem", body)
    # The same identity with a new claim: a later time signs anew.
    _, out["repeat"] = redeem(base, code_open, key, pub, future - 1, "soon")
    # Signed over another code than the one redeemed.
    key2, pub2 = new_identity()
    _, out["wrongCode"] = redeem(base, code_open, key2, pub2, int(time.time()), "x", sign_code=code_once)
    # A signature by another key than the one claimed.
    other, _ = new_identity()
    msg = ":".join(["chat-contact-redeem", code_open, pub2, str(int(time.time()))]).encode()
    _, out["otherKey"] = redeem(base, code_open, key2, pub2, int(time.time()), "x", sig=other.sign(msg).hex())

    # Two identities redeem the single-use invite at once.
    results = [None, None]
    go = threading.Barrier(2)

    def one(i):
        k, p = new_identity()
        go.wait()
        results[i] = redeem(base, code_once, k, p, int(time.time()), f"racer{i}")[1]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out["parallel"] = results
    print(json.dumps(out))


if __name__ == "__main__":
    main()
