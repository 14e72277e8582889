#!/usr/bin/python3
"""A member instance written apart from ours (python3-websockets and
python3-cryptography): it joins the host's relay, posts a channel message of
its own, posts another member's signed payload re-encrypted by itself, and
opens the channel messages it receives. Every step is one line of the out
file, flushed as it happens:

  REGISTERED
  ACK <clientSeq> <hostSeq>        the host numbered our envelope
  REFUSED <clientSeq> <error>      the host refused one
  OPENED <sender> <signed JSON>    a received envelope opened and verified

usage: member_peer.py <ws url> <headers JSON> <server id> <channel id>
       <channel key hex> <our ed25519 seed hex> <key version>
       <another member's payload, base64> <wait for this text> <out file>
"""
import asyncio
import base64
import hashlib
import json
import os
import sys
import time

import websockets
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def seal(key, plaintext):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext, None)).decode()


def unseal(key, payload):
    raw = base64.b64decode(payload, validate=True)
    return AESGCM(key).decrypt(raw[:12], raw[12:], None)


def envelope(server, channel, kind, payload, key_version, seq, sent_at):
    eid = hashlib.sha256(("%s|%d|%s" % (payload, seq, sent_at)).encode()).hexdigest()
    return {"type": "route", "serverId": server, "channelId": channel, "kind": kind, "payload": payload,
            "keyVersion": key_version, "clientSeq": seq, "id": eid}


async def main():
    (url, headers, server, channel, key_hex, seed_hex, key_version, foreign, wanted, out_path) = sys.argv[1:11]
    key = bytes.fromhex(key_hex)
    me = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
    pubkey = "ed25519_" + me.public_key().public_bytes(**RAW).hex()
    key_version = int(key_version)
    out = open(out_path, "w")

    def say(line):
        out.write(line + "\n")
        out.flush()

    async with websockets.connect(url, extra_headers=json.loads(headers), max_size=None) as ws:
        await ws.send(json.dumps({"type": "register", "pubkey": pubkey, "servers": [server]}))
        while json.loads(await ws.recv()).get("type") != "registered":
            pass
        say("REGISTERED")

        # Our own message: the signed JSON, its signature before it, sealed
        # under the channel key.
        sent_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        signed = json.dumps({"kind": "message", "body": {"text": "from the python peer"}, "sender": pubkey,
                             "seq": 1, "sentAt": sent_at}, separators=(",", ":")).encode()
        own = seal(key, me.sign(signed) + signed)
        await ws.send(json.dumps(envelope(server, channel, "message", own, key_version, 1, sent_at)))

        # Another member's signed payload, opened and sealed again by us.
        forged = seal(key, unseal(key, foreign))
        await ws.send(json.dumps(envelope(server, channel, "message", forged, key_version, 2, sent_at)))

        while True:
            frame = json.loads(await ws.recv())
            kind = frame.get("type")
            if kind == "seq_ack":
                say("ACK %d %d" % (frame["clientSeq"], frame["hostSeq"]))
            elif kind == "error":
                say("REFUSED %d %s" % (frame.get("clientSeq", 0), frame.get("error")))
            elif kind == "route" and frame.get("senderPubkey") != pubkey:
                sender = frame["senderPubkey"]
                plain = unseal(key, frame["payload"])
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(sender[len("ed25519_"):])).verify(plain[:64],
                                                                                                  plain[64:])
                opened = json.loads(plain[64:])
                if opened.get("sender") != sender:
                    say("MISMATCH %s" % sender)
                    continue
                say("OPENED %s %s" % (sender, plain[64:].decode()))
                if opened.get("body", {}).get("text") == wanted:
                    return


asyncio.run(main())
