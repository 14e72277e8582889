#!/usr/bin/python3
"""Writes a signed plugin repository for the repository tests.

make_repo.py LAYOUT OUTDIR

LAYOUT is a JSON file:
  repoSeed      hex of the 32-byte Ed25519 seed of the repository key
  repoKeyId     key id written to repo.pub
  repoName, seq, issuedAt
  authors       {keyId: {seed, name, keyVersion, minKeyVersion, revoked}};
                left out of the index when absent from LAYOUT
  plugins       [{meta, releases: [{version, file, url, dataUrl, channel,
                yanked, changelog, releaseDate, signWith, ticket, sha256}]}]
                `file` is hashed for the release digest (`sha256` overrides
                it); `signWith` names the author key that signs the ticket;
                `ticket` overrides or adds ticket members (extra members are
                written to the ticket text but are not signed over).
  noSig         write no index.sig

OUTDIR receives "index" (the exact bytes served), "index.sig" and
"repo.pub". Tickets are signed over their canonical JSON: keys sorted, no
white space, "<", ">", "&", U+2028 and U+2029 escaped.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TICKET_KEYS = ("v", "pluginId", "version", "sha256", "keyId", "keyVersion", "issuedAt")


def key(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def pub_b64(k):
    raw = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode("utf-8")


def main():
    layout = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    repo_key = key(layout["repoSeed"])
    authors = layout.get("authors")
    author_keys = {kid: key(a["seed"]) for kid, a in (authors or {}).items()}
    index = {"repoName": layout.get("repoName", "Fixture"), "seq": layout.get("seq", 1),
             "issuedAt": layout.get("issuedAt", "2026-12-01T00:00:00Z")}
    if authors is not None:
        index["authors"] = {kid: {"pubkey": pub_b64(author_keys[kid]), "name": a.get("name", kid),
                                  "keyVersion": a.get("keyVersion", 1), "minKeyVersion": a.get("minKeyVersion", 1),
                                  "revoked": a.get("revoked", False)} for kid, a in authors.items()}
    plugins = []
    for p in layout.get("plugins", []):
        releases = []
        for r in p["releases"]:
            digest = r.get("sha256")
            if digest is None and r.get("file"):
                digest = hashlib.sha256(open(r["file"], "rb").read()).hexdigest()
            rel = {"version": r["version"], "wasmInstallUrl": r.get("url", ""), "releaseDate": r.get("releaseDate", ""),
                   "sha256": digest or "", "channel": r.get("channel", "stable"), "yanked": r.get("yanked", False),
                   "changelog": r.get("changelog", "")}
            if r.get("dataUrl"):
                rel["dataInstallUrl"] = r["dataUrl"]
            signer = r.get("signWith")
            if signer:
                a = authors[signer]
                ticket = {"v": 1, "pluginId": p["meta"]["pluginId"], "version": r["version"], "sha256": digest or "",
                          "keyId": signer, "keyVersion": a.get("keyVersion", 1), "issuedAt": "2026-12-01T00:00:00Z"}
                ticket.update(r.get("ticket", {}))
                signed = {k: ticket[k] for k in TICKET_KEYS if k in ticket}
                sig = author_keys[signer].sign(canonical(signed))
                # The text differs from the canonical form on purpose: the
                # signature covers the canonical form only.
                rel["ticket"] = json.dumps(dict(reversed(list(ticket.items()))), indent=1)
                rel["ticketSig"] = base64.b64encode(sig).decode()
            releases.append(rel)
        plugins.append({"meta": p["meta"], "releases": releases})
    index["plugins"] = plugins
    raw = json.dumps(index, indent=2).encode()
    with open(os.path.join(out, "index"), "wb") as f:
        f.write(raw)
    sig_path = os.path.join(out, "index.sig")
    if layout.get("noSig"):
        if os.path.exists(sig_path):
            os.remove(sig_path)
    else:
        with open(sig_path, "w") as f:
            f.write(base64.b64encode(repo_key.sign(raw)).decode() + "\n")
    with open(os.path.join(out, "repo.pub"), "w") as f:
        json.dump({"keyId": layout.get("repoKeyId", "ed25519:fixture"), "pubkey": pub_b64(repo_key)}, f)


if __name__ == "__main__":
    main()
