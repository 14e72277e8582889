"""Opens and makes chat sealed boxes and channel payloads with an
independent implementation (python3-cryptography), for the interop test.

Commands (arguments and results in hex, one result line):
  open-box <recipient scalar> <box>            -> plaintext
  seal-box <recipient public key> <plaintext>  -> box
  open-payload <key> <payload base64> <ed25519 public key> -> signed JSON
  make-payload <key> <ed25519 seed> <signed JSON> -> payload base64
"""
import base64
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"brimel-sealed-box/v1"
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def box_key(shared, eph_pub, recipient_pub):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pub + recipient_pub, info=INFO).derive(shared)


def open_box(scalar, box):
    me = X25519PrivateKey.from_private_bytes(scalar)
    eph = box[:32]
    shared = me.exchange(X25519PublicKey.from_public_bytes(eph))
    key = box_key(shared, eph, me.public_key().public_bytes(**RAW))
    return AESGCM(key).decrypt(box[32:44], box[44:], None)


def seal_box(recipient, plaintext):
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(**RAW)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient))
    nonce = os.urandom(12)
    return eph_pub + nonce + AESGCM(box_key(shared, eph_pub, recipient)).encrypt(nonce, plaintext, None)


def open_payload(key, payload, signer):
    raw = base64.b64decode(payload, validate=True)
    plain = AESGCM(key).decrypt(raw[:12], raw[12:], None)
    Ed25519PublicKey.from_public_bytes(signer).verify(plain[:64], plain[64:])
    return plain[64:]


def make_payload(key, seed, signed_json):
    sig = Ed25519PrivateKey.from_private_bytes(seed).sign(signed_json)
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, sig + signed_json, None))


def main():
    cmd, *args = sys.argv[1:]
    h = bytes.fromhex
    if cmd == "open-box":
        print(open_box(h(args[0]), h(args[1])).hex())
    elif cmd == "seal-box":
        print(seal_box(h(args[0]), h(args[1])).hex())
    elif cmd == "open-payload":
        print(open_payload(h(args[0]), args[1], h(args[2])).hex())
    elif cmd == "make-payload":
        print(make_payload(h(args[0]), h(args[1]), h(args[2])).decode())
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
