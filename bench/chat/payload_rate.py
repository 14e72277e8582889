"""The channel payload's round trip in python3-cryptography, for scale next
to bench_chat: sign the record, seal it with AES-256-GCM under a random
nonce and base64 it, then decode, open, verify and json.loads it. Prints
round trips per second of CPU time."""
import base64
import json
import os
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

priv = Ed25519PrivateKey.generate()
pub = priv.public_key()
gcm = AESGCM(b"k" * 32)
body = '{"text":"' + "x" * 1000 + '"}'
record = ('{"kind":"text","body":' + body + ',"sender":"ed25519_' + "0" * 64 +
          '","seq":1,"sentAt":"2026-01-01T00:00:00Z"}').encode()

n = 0
start = time.process_time()
while time.process_time() - start < 3.0:
    nonce = os.urandom(12)
    payload = base64.b64encode(nonce + gcm.encrypt(nonce, priv.sign(record) + record, None))
    raw = base64.b64decode(payload, validate=True)
    plain = gcm.decrypt(raw[:12], raw[12:], None)
    pub.verify(plain[:64], plain[64:])
    json.loads(plain[64:])
    n += 1
print(f"{n / (time.process_time() - start):.0f} round trips/s")
