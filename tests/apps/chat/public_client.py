#!/usr/bin/python3
"""A client of the public invite endpoints, as another program would use
them: plain HTTP, no API key, the standard library only.

Usage: public_client.py BASE_URL REVOKED EXPIRED ONE_USE OPEN BANNED_PUBKEY

Checks the validation reasons, a banned key, two parallel redemptions of a
one-use invite and a short X25519 key. Prints one JSON object with the keys
it made up (so the caller can look for their rows) and exits 0 when every
answer was the expected one; else it names the first wrong answer on
standard error and exits 1.
"""

import json
import os
import sys
import threading
import urllib.request


def call(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode())


def joiner(x25519_bytes=32):
    return {"identityPubkey": "ed25519_" + os.urandom(32).hex(),
            "x25519Pubkey": "x25519_" + os.urandom(x25519_bytes).hex(),
            "handle": "py", "client": "terminal-peer"}


def expect(what, got, want):
    if got != want:
        sys.stderr.write("%s: got %r, want %r\n" % (what, got, want))
        sys.exit(1)


def main():
    base, revoked, expired, one_use, open_code, banned = sys.argv[1:7]
    for code, reason in (("NoSuchCode12", "not_found"), (revoked, "revoked"),
                         (expired, "expired")):
        r = call(base, "/extapi/chat/v1/invite/%s/validate" % code, {})
        expect("validate " + reason, (r["result"], r["data"]["valid"], r["data"]["reason"]),
               (True, False, reason))

    racers = [joiner(), joiner()]
    replies = [None, None]

    def redeem(i):
        replies[i] = call(base, "/extapi/chat/v1/invite/%s/redeem" % one_use, racers[i])

    threads = [threading.Thread(target=redeem, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = [r for r in replies if r and r["result"] is True]
    lost = [r for r in replies if r and r["result"] is False]
    expect("parallel redemptions that won", len(won), 1)
    expect("the lost redemption", (lost[0]["code"], lost[0]["data"]),
           (1009, "This invite is no longer valid."))
    r = call(base, "/extapi/chat/v1/invite/%s/validate" % one_use, {})
    expect("validate a used-up invite", (r["data"]["valid"], r["data"]["reason"]),
           (False, "max_uses_reached"))

    barred = joiner()
    barred["identityPubkey"] = banned
    r = call(base, "/extapi/chat/v1/invite/%s/redeem" % open_code, barred)
    expect("a banned key", (r["result"], r["code"], r["data"]),
           (False, 1009, "You are banned from this server."))

    short = joiner(31)
    r = call(base, "/extapi/chat/v1/invite/%s/redeem" % open_code, short)
    expect("a 31-byte X25519 key", (r["result"], r["code"], r["data"]),
           (False, 1009, "Invalid joining keys."))

    print(json.dumps({"racers": [j["identityPubkey"] for j in racers],
                      "short": short["identityPubkey"]}))


if __name__ == "__main__":
    main()
