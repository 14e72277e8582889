#!/usr/bin/python3
"""A member that stays on the host's relay and writes down what the host
tells it about keys and memberships, on Debian's python3-websockets and
python3-cryptography: it makes an identity of its own, redeems an invite
for it, signs the relay's upgrade, registers and prints one JSON line per
event:

  {"step": "registered"}                  once the host answered its register
  {"step": "frame", "frame": ..., "key": ...}
                                          every "key_rotated" or "membership_removed" frame;
                                          "key" is the channel key opened from the box
                                          sealed for this member (hex, or null)

It stays connected until the file <done> exists (or ten minutes pass).

usage: relay_watcher.py <base http url> <invite code> <handle> <server id> <done>
"""
import asyncio
import json
import os
import sys
import time

import websockets
import base64

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from relay_member import PATH, RAW, ed_text, headers, next_frame, redeem, say

WATCHED = ("key_rotated", "membership_removed")


def open_box(box_b64, x_key):
    """The plaintext of a box sealed to x_key: the sender's ephemeral X25519
    key (32 bytes), a 12-byte nonce and AES-256-GCM under the HKDF-SHA256 of
    the shared secret, salted with both public keys."""
    try:
        box = base64.b64decode(box_b64, validate=True)
        eph, nonce, sealed = box[:32], box[32:44], box[44:]
        mine = x_key.public_key().public_bytes(**RAW)
        shared = x_key.exchange(X25519PublicKey.from_public_bytes(eph))
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=eph + mine, info=b"brimel-sealed-box/v1").derive(shared)
        return AESGCM(key).decrypt(nonce, sealed, None).hex()
    except Exception:
        return None


async def main():
    base, code, handle, server, done = sys.argv[1:6]
    ed_key, x_key = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
    ed = ed_text(ed_key)
    x = "x25519_" + x_key.public_key().public_bytes(**RAW).hex()
    key, secret = redeem(base, code, ed, x, handle)
    url = base.replace("http://", "ws://") + PATH
    async with websockets.connect(url, extra_headers=headers(key, secret)) as ws:
        await ws.send(json.dumps({"type": "register", "pubkey": ed, "handle": handle, "x25519Pubkey": x,
                                  "serverId": server}))
        if await next_frame(ws, "registered", wait=60) is None:
            raise SystemExit("no answer to the register")
        say(step="registered", pubkey=ed)
        deadline = time.monotonic() + 600
        while not os.path.exists(done) and time.monotonic() < deadline:
            try:
                f = json.loads(await asyncio.wait_for(ws.recv(), 0.2))
            except asyncio.TimeoutError:
                continue
            if f.get("type") in WATCHED:
                opened = open_box(f.get("channelKeyWrapped", ""), x_key) if f["type"] == "key_rotated" else None
                say(step="frame", frame=f, key=opened)


if __name__ == "__main__":
    asyncio.run(main())
