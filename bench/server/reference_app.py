"""The Python yardstick of bench/server/routes.sh.

A FastAPI application that answers four of the terminal's routes with the
work the terminal does for them, step by step, so that a rate measured
against it says what the C++ request path is worth:

  GET /crumb                 session start (a fresh identifier, no store
                             access), CSRF secret from its signed cookie or a
                             new one with its Set-Cookie, a masked token.
  GET /api/user/crumb        the signed-in chain: session cookie (HMAC-SHA256
                             check, AES-256-CTR decryption), the session's
                             expiry row, the CSRF cookie, the access token
                             from the session (HS256 check, block list), the
                             user's row and role, then the token.
  GET /api/user              the same chain, then the user row, the role, the
                             access rules and the settings list (about 30 KB).
  GET /extapi/meta/v1/key    the external API chain: global switch, endpoint
                             row, key row and its AES-256-GCM sealed secret
                             (HKDF-SHA256 key per user), timestamp window and
                             HMAC signature, last-used update off the request
                             path, IP block list, the effective rate limit
                             from the LMDB cache file, a token bucket, the
                             owner's role.

It reads a copy of the terminal's own files, made while the terminal was
stopped, so every row, key and cookie is the terminal's:

  REF_DB          the main SQLite database (terminal.db)
  REF_SESSION_DB  the session database (session.db)
  REF_CACHE       the rate-limit cache (LMDB file, appdata/extapi/cache.db)
  REF_SECRET      the master secret file of the credential store
  REF_CACHES      "1": keep what the program keeps in memory since its
                  request-path caches: a session loaded whole on first use,
                  each session cookie's decoded identifier (with its
                  creation time: the age is still judged per request) and
                  each CSRF cookie's verified secret, each access token that
                  passed verification (expiry and block list still checked
                  per request), each user's role and active flag, each
                  user's JSON, settings array and each role's access-rule
                  paths as the text of the reply; on the signed route the
                  endpoint's switches against the database's change stamp
                  (the WAL index header, read per request), each key's row
                  with its opened secret, scopes and IP list, the effective
                  rate limit for the cache's lifetime, and key last-use
                  stamps written at most once a second; "0" (default): read
                  and decode them per request, as the program did before
                  those caches. routes.py sets "1" unless told otherwise.

Run with uvicorn, one worker per core, uvloop and httptools:

  REF_DB=... python3 -m uvicorn --app-dir bench/server reference_app:app \
      --workers 16 --loop uvloop --http httptools --no-access-log

Handlers are coroutines that call SQLite directly (each worker process has
its own connections), the cheapest way FastAPI serves such work; a thread
pool per request would only make the yardstick slower.
"""

import asyncio
import base64
import binascii
import hashlib
import hmac
import ipaddress
import json
import mmap
import os
import queue
import secrets
import sqlite3
import threading
import time
import uuid
from datetime import datetime, timezone

import lmdb
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from fastapi import FastAPI, Request
from fastapi.responses import Response

CORE = "app"
SESSION_INFO = "__session_info__"
COOKIE_MAX_AGE = 30 * 24 * 3600
ADMIN_PREFIXES = (
    "/api/system", "/api/external_api", "/api/mcp", "/api/acl", "/api/roles",
    "/api/user/admin", "/api/plugins", "/api/monitor", "/api/logging", "/api/cli",
    "/api/fsbrowse", "/api/ddns", "/api/letsencrypt", "/api/online_services",
)
TRUSTED_PROXIES = [ipaddress.ip_network("127.0.0.0/8"), ipaddress.ip_network("::1/128")]
RATE_CACHE_TTL_MS = 300 * 1000
RATE_WAIT_DEADLINE = 10.0
LAST_USED_INTERVAL = 1.0
KEY_CACHE_ENTRIES = 1024
CACHES = os.environ.get("REF_CACHES", "0") == "1"


def _b64url_decode(text):
    if isinstance(text, str):
        text = text.encode()
    if b"=" in text:
        raise binascii.Error("padding in raw encoding")
    return base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))


def _b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _connect(path):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False, cached_statements=256)
    conn.execute("PRAGMA busy_timeout = 5000")
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA synchronous = NORMAL")
    return conn


def _columns(conn, table):
    return [r[0] for r in conn.execute("SELECT name FROM pragma_table_info(?)", (table,))]


def _select(conn, table):
    # The column list of the table, as the terminal's record layer selects.
    return "SELECT " + ", ".join('"%s"' % c for c in _columns(conn, table)) + ' FROM "%s"' % table


# ---- keys sealed under the master secret ----

class Sealer:
    """AES-256-GCM under HKDF-SHA256(master text, salt = user ID big-endian, info = label)."""

    def __init__(self, master, user_id, label):
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=user_id.to_bytes(8, "big"), info=label).derive(master)
        self.aead = AESGCM(key)

    def open(self, sealed_text):
        data = base64.b64decode(sealed_text, validate=True)
        return self.aead.decrypt(data[:12], data[12:], None)


class Master:
    def __init__(self, path):
        with open(path, "rb") as f:
            text = f.read()
        if text.endswith(b"\n"):
            text = text[:-1]
        self.text = text
        self.system = Sealer(text, 0, b"brimel-system-enc-v1")
        self.users = {}

    def for_user(self, user_id):
        s = self.users.get(user_id)
        if s is None:
            s = self.users[user_id] = Sealer(self.text, user_id, b"brimel-user-enc-v1")
        return s


# ---- state of one worker process ----

class State:
    def __init__(self):
        self.db = _connect(os.environ["REF_DB"])
        self.sessions = _connect(os.environ["REF_SESSION_DB"])
        self.master = Master(os.environ["REF_SECRET"])
        self.cache = lmdb.open(os.environ["REF_CACHE"], subdir=False, max_dbs=2, map_size=1 << 30, lock=True)
        self.cache_data = self.cache.open_db(b"data")
        self.cache_ttl = self.cache.open_db(b"ttl")

        # Settings the terminal reads from its in-memory settings cache.
        self.conf = {}
        for key, value, encrypted in self.db.execute(
                "SELECT key, value, encrypted FROM settings WHERE app_id = ? AND is_user_specific = 0", (CORE,)):
            v = json.loads(value) if value else None
            if encrypted and isinstance(v, str) and v:
                v = self.master.system.open(v).decode()
            self.conf[key] = v
        self.cookie_name = self.conf["app.auth.cookieName"]
        # The session cookie lasts twice the session lifetime setting (hours).
        self.session_lifetime = 2 * int(self.conf.get("app.auth.session.lifetime") or 168) * 3600
        self.csrf_cookie = self.cookie_name + "_csrf"
        self.csrf_key = self.conf["app.csrf.token"].encode()
        self.jwt_secret = self.conf["app.auth.jwt.secret"].encode()
        self.hash_key = base64.b64decode(self.conf["app.auth.cookieHashKey"])
        self.block_key = base64.b64decode(self.conf["app.auth.cookieBlockKey"])
        self.remote_headers = self.conf.get("app.remoteAddrHeaders") or ["CF-Connecting-IP", "X-Real-IP",
                                                                           "X-Forwarded-For"]
        self.allow_all = {r[0] for r in self.db.execute("SELECT id FROM roles WHERE allow_all = 1")}
        self.blocked_tokens = {}
        self.ip_blocklist = [r[0] for r in self.db.execute("SELECT pattern FROM external_api_ip_blocklist ORDER BY id")]
        self.buckets = {}
        self.session_cache = {}   # sid -> (expires, {key: value})
        self.standing_cache = {}  # user id -> (active, role id)
        self.user_text_cache = {} # user id -> (role id, the user's JSON up to its rule paths)
        self.listing_cache = {}   # user id -> the settings array's JSON
        self.acl_cache = {}       # role id -> the access-rule paths' JSON
        self.cookie_cache = {}    # session cookie text -> (created, sid)
        self.csrf_cache = {}      # CSRF cookie text -> secret
        self.token_cache = {}     # verified access token -> its expiry
        self.key_cache = {}       # API key text -> (row, secret, scopes, IP list)
        self.effective_cache = {} # endpoint id -> (rps, burst, scope, until)
        self.endpoint_kept = None # (WAL index header, endpoint row) as last read

        self.sql_user = _select(self.db, "users") + ' WHERE (id = ?) ORDER BY "id" LIMIT 1'
        self.sql_role = _select(self.db, "roles") + ' WHERE (id = ?) ORDER BY "id" LIMIT 1'
        self.sql_acl_all = _select(self.db, "acl_rules") + ' ORDER BY "id"'
        self.sql_acl_role = _select(self.db, "acl_rules") + ' WHERE (role_id = ?) ORDER BY "id"'
        self.setting_cols = _columns(self.db, "settings")
        self.sql_settings = (_select(self.db, "settings") + " WHERE (app_id = ? AND confidential = ? AND "
                             "((is_user_specific = ? AND user_id = ?) OR is_user_specific = ?)) ORDER BY \"id\"")
        self.endpoint_cols = _columns(self.db, "external_api_endpoints")
        self.sql_endpoint = (_select(self.db, "external_api_endpoints") +
                             ' WHERE (app_scope = ? AND method = ? AND path = ?) ORDER BY "id" LIMIT 1')
        self.key_cols = _columns(self.db, "external_api_keys")
        self.sql_key = _select(self.db, "external_api_keys") + ' WHERE ("key" = ?) ORDER BY "id" LIMIT 1'
        self.sql_override = (_select(self.db, "external_api_ratelimit_overrides") +
                             ' WHERE (endpoint_id = ?) ORDER BY "id" LIMIT 1')
        self.override_cols = _columns(self.db, "external_api_ratelimit_overrides")

        # The shared WAL index of the main database, whose header moves with
        # every commit by any connection: the change stamp the program reads
        # per request before it trusts the endpoint switches it keeps.
        self.wal_index = None
        if CACHES:
            try:
                with open(os.environ["REF_DB"] + "-shm", "rb") as f:
                    self.wal_index = mmap.mmap(f.fileno(), 0, mmap.MAP_SHARED, mmap.PROT_READ)
            except (OSError, ValueError):
                pass

        # The last-used stamp of a key is written off the request path, as
        # the terminal's background executor does: per use, or (as the
        # program does since its request-path caches) at most once a second
        # for the keys used since the last write.
        self.last_used = queue.SimpleQueue()
        self.last_used_pending = {}
        threading.Thread(target=self._stamp_batches if CACHES else self._stamp_last_used, daemon=True).start()

    def _stamp_last_used(self):
        conn = _connect(os.environ["REF_DB"])
        while True:
            key_id = self.last_used.get()
            try:
                conn.execute("UPDATE external_api_keys SET last_used_at = ? WHERE id = ?", (_now_text(), key_id))
            except sqlite3.Error:
                pass

    def _stamp_batches(self):
        conn = _connect(os.environ["REF_DB"])
        while True:
            time.sleep(LAST_USED_INTERVAL)
            if not self.last_used_pending:
                continue
            pending, self.last_used_pending = self.last_used_pending, {}
            try:
                conn.execute("BEGIN")
                for key_id, stamp in pending.items():
                    conn.execute("UPDATE external_api_keys SET last_used_at = ? WHERE id = ?", (stamp, key_id))
                conn.execute("COMMIT")
            except sqlite3.Error:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")

    def change_stamp(self):
        """The WAL index header when both of its copies agree, else None."""
        index = self.wal_index
        if index is None:
            return None
        head = index[:48]
        if head[12] == 0 or head != index[48:96]:
            return None
        return head


def _rfc3339(stored):
    """A stored time as the terminal writes it back: RFC 3339, the fraction's
    trailing zeros trimmed."""
    if not stored:
        return "0001-01-01T00:00:00Z"
    head, dot, rest = stored.partition(".")
    if not dot:
        return stored
    i = 0
    while i < len(rest) and rest[i].isdigit():
        i += 1
    frac = rest[:i].rstrip("0")
    return head + ("." + frac if frac else "") + rest[i:]


def _now_text():
    now = time.time_ns()
    return datetime.fromtimestamp(now // 1_000_000_000, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + \
        ".%09dZ" % (now % 1_000_000_000)


S = State()
app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

ISOLATION = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "credentialless"}


class Refused(Exception):
    def __init__(self, status, body):
        self.status, self.body = status, body


def _json_response(body, status=200, extra=None, cookie=None):
    headers = dict(ISOLATION)
    if extra:
        headers.update(extra)
    response = Response(content=body, status_code=status, media_type="application/json", headers=headers)
    if cookie:
        response.headers.append("set-cookie", cookie)
    return response


def _fail(code, message):
    return json.dumps({"result": False, "data": message, "code": code}, separators=(",", ":"))


# ---- sessions ----

class Session:
    __slots__ = ("sid", "stored", "fresh", "cookie")

    def __init__(self, sid, stored, fresh=False):
        self.sid, self.stored, self.fresh = sid, stored, fresh
        self.cookie = None  # the Set-Cookie value of a new visitor's identifier

    def get(self, key):
        if self.fresh and not self.stored:
            return None  # an identifier drawn by this request: nothing can be stored under it
        if CACHES:
            cached = _load_session(self.sid)
            return cached[1].get(key) if cached else None
        row = S.sessions.execute("SELECT value FROM sessions WHERE sid = ? AND key = ?", (self.sid, key)).fetchone()
        return json.loads(row[0]) if row else None


COOKIE_CACHE_ENTRIES = 1024


def _decode_session_cookie(text):
    if len(text) > 4096:
        return None
    if CACHES:
        kept = S.cookie_cache.get(text)
        if kept is not None:
            return kept[1] if kept[0] >= int(time.time()) - COOKIE_MAX_AGE else None
    decoded = _decode_session_cookie_text(text)
    if CACHES and decoded is not None:
        if len(S.cookie_cache) >= COOKIE_CACHE_ENTRIES:
            S.cookie_cache.clear()
        S.cookie_cache[text] = decoded
    return decoded[1] if decoded else None


def _decode_session_cookie_text(text):
    """(creation time, value) of a valid cookie not yet too old, else None."""
    try:
        raw = _b64url_decode(text)
    except (binascii.Error, ValueError):
        return None
    p1 = raw.find(b"|")
    p2 = raw.find(b"|", p1 + 1) if p1 >= 0 else -1
    if p2 < 0:
        return None
    signed, mac = raw[:p2], raw[p2 + 1:]
    want = hmac.new(S.hash_key, S.cookie_name.encode() + b"|" + signed, hashlib.sha256).digest()
    if not hmac.compare_digest(mac, want):
        return None
    try:
        ts = int(raw[:p1])
    except ValueError:
        return None
    if ts < int(time.time()) - COOKIE_MAX_AGE:
        return None
    try:
        body = _b64url_decode(raw[p1 + 1:p2])
    except (binascii.Error, ValueError):
        return None
    if len(body) < 16:
        return None
    dec = Cipher(algorithms.AES(S.block_key), modes.CTR(body[:16])).decryptor()
    return ts, (dec.update(body[16:]) + dec.finalize()).decode()


def _load_session(sid):
    """The whole session from memory, loaded with one query on first use."""
    cached = S.session_cache.get(sid)
    if cached is None:
        expires, values = None, {}
        for key, value, exp in S.sessions.execute("SELECT key, value, expires FROM sessions WHERE sid = ?", (sid,)):
            if key == SESSION_INFO:
                expires = exp
            else:
                values[key] = json.loads(value)
        if expires is None:
            return None  # not held: nothing is kept
        cached = S.session_cache[sid] = (expires, values)
    return cached


def start_session(request):
    cookie = request.cookies.get(S.cookie_name)
    if cookie:
        sid = _decode_session_cookie(cookie)
        if sid and CACHES:
            cached = _load_session(sid)
            if cached is None:
                return Session(sid, False)
            if cached[0] > int(time.time()):
                return Session(sid, True)
        elif sid:
            row = S.sessions.execute("SELECT expires FROM sessions WHERE sid = ? AND key = ?",
                                     (sid, SESSION_INFO)).fetchone()
            if row is None:
                return Session(sid, False)
            if row[0] > int(time.time()):
                return Session(sid, True)
    # A new visitor: an identifier and its cookie at once, nothing stored
    # until a value is.
    session = Session(str(uuid.uuid4()), False, fresh=True)
    session.cookie = _session_cookie_header(session.sid)
    return session


def _encode_session_cookie(sid):
    iv = secrets.token_bytes(16)
    enc = Cipher(algorithms.AES(S.block_key), modes.CTR(iv)).encryptor()
    body = _b64url_encode(iv + enc.update(sid.encode()) + enc.finalize())
    signed = ("%d|%s" % (int(time.time()), body)).encode()
    mac = hmac.new(S.hash_key, S.cookie_name.encode() + b"|" + signed, hashlib.sha256).digest()
    return _b64url_encode(signed + b"|" + mac)


def _session_cookie_header(sid):
    now = time.time()
    expires = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(now + S.session_lifetime))
    return "%s=%s; Path=/; Expires=%s; Max-Age=%d; HttpOnly" % (
        S.cookie_name, _encode_session_cookie(sid), expires, S.session_lifetime)


# ---- CSRF ----

def _csrf_sign(payload):
    return hmac.new(S.csrf_key, S.csrf_cookie.encode() + b"|" + payload, hashlib.sha256).digest()


def _csrf_read(request):
    value = request.cookies.get(S.csrf_cookie, "")
    if not CACHES:
        return _csrf_verify(value)
    secret = S.csrf_cache.get(value)
    if secret is None:
        secret = _csrf_verify(value)
        if len(secret) == 32:
            if len(S.csrf_cache) >= COOKIE_CACHE_ENTRIES:
                S.csrf_cache.clear()
            S.csrf_cache[value] = secret
    return secret


def _csrf_verify(value):
    dot = value.rfind(".")
    if dot < 0:
        return b""
    try:
        payload = _b64url_decode(value[:dot])
        mac = _b64url_decode(value[dot + 1:])
    except (binascii.Error, ValueError):
        return b""
    if not hmac.compare_digest(mac, _csrf_sign(payload)):
        return b""
    try:
        text = json.loads(payload)
        return base64.b64decode(text, validate=True) if isinstance(text, str) else b""
    except (ValueError, binascii.Error):
        return b""


def csrf(request):
    """The masked token and the Set-Cookie header when a new secret was made."""
    secret = _csrf_read(request)
    headers = {"Vary": "Cookie"}
    if len(secret) != 32:
        secret = secrets.token_bytes(32)
        payload = json.dumps(base64.b64encode(secret).decode()).encode()
        headers["Set-Cookie"] = "%s=%s.%s; Path=/; HttpOnly; SameSite=Lax" % (
            S.csrf_cookie, _b64url_encode(payload), _b64url_encode(_csrf_sign(payload)))
    pad = secrets.token_bytes(32)
    masked = pad + bytes(a ^ b for a, b in zip(pad, secret))
    return base64.b64encode(masked).decode(), headers


def crumb_body(token):
    return '{"result":true,"data":{"crumb":%s},"code":0}' % json.dumps(token)


# ---- the /api chain: access token, then the user's standing ----

TOKEN_CACHE_ENTRIES = 4096


def _verify_token(token):
    if CACHES and token:
        # A token verified before: no decoding, no signature; expiry and
        # the block list are still checked.
        exp = S.token_cache.get(token)
        if exp is not None:
            if time.time() // 1 >= exp:
                raise Refused(401, '{"result":false,"data":null,"code":1026}')
            if token in S.blocked_tokens:
                raise Refused(401, _fail(0, "jwt: token is blocked"))
            return exp
    exp = _verify_token_text(token)
    if CACHES:
        if len(S.token_cache) >= TOKEN_CACHE_ENTRIES:
            S.token_cache.clear()
        S.token_cache[token] = exp
    if token in S.blocked_tokens:
        raise Refused(401, _fail(0, "jwt: token is blocked"))
    return exp


def _verify_token_text(token):
    """The expiry of a well-formed, correctly signed, unexpired token."""
    if not token:
        raise Refused(401, _fail(0, "jwt: token is empty"))
    parts = token.split(".")
    if len(parts) != 3:
        raise Refused(401, _fail(0, "jwt: invalid token form"))
    try:
        header = json.loads(_b64url_decode(parts[0]))
        payload = _b64url_decode(parts[1])
        sig = _b64url_decode(parts[2])
    except (binascii.Error, ValueError):
        raise Refused(401, _fail(0, "jwt: invalid token form"))
    if not isinstance(header, dict) or header.get("alg") != "HS256":
        raise Refused(401, _fail(0, "jwt: unexpected token algorithm"))
    want = hmac.new(S.jwt_secret, (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(sig, want):
        raise Refused(401, _fail(0, "jwt: invalid token signature"))
    claims = json.loads(payload)
    exp = claims.get("exp") if isinstance(claims, dict) else None
    if not isinstance(exp, (int, float)):
        raise Refused(401, _fail(0, "jwt: token is missing a required field"))
    if time.time() // 1 >= exp:
        raise Refused(401, '{"result":false,"data":null,"code":1026}')
    return exp


def _standing(user_id):
    """(active, role id) of a user, or None."""
    row = S.standing_cache.get(user_id) if CACHES else None
    if row is None:
        found = S.db.execute("SELECT id, active, role_id FROM users WHERE id = ?", (user_id,)).fetchone()
        row = found[1:] if found is not None else None
        if row is not None and CACHES:
            S.standing_cache[user_id] = row
    return row


def api_chain(request):
    """Session, CSRF, access token and access check of every /api route."""
    session = start_session(request)
    token, headers = csrf(request)
    bearer = request.headers.get("authorization", "")
    jwt = bearer[7:] if bearer[:7].lower() == "bearer " else request.query_params.get("token") or session.get("token")
    _verify_token(jwt)
    user_id = session.get("userId") or 0
    row = _standing(user_id)
    if row is None or not row[0]:
        raise Refused(401, _fail(1029, "Your account has been disabled."))
    if row[1] not in S.allow_all and request.url.path.startswith(ADMIN_PREFIXES):
        raise Refused(403, b"")
    return session, token, headers


@app.get("/crumb")
async def get_crumb(request: Request):
    session = start_session(request)
    token, headers = csrf(request)
    return _json_response(crumb_body(token), extra=headers, cookie=session.cookie)


@app.get("/api/user/crumb")
async def get_api_crumb(request: Request):
    try:
        _, token, headers = api_chain(request)
    except Refused as r:
        return _json_response(r.body, r.status)
    return _json_response(crumb_body(token), extra=headers)


# ---- GET /api/user ----

def _bool_setting(v, type_):
    if type_ == "bool" and isinstance(v, (int, float)) and not isinstance(v, bool):
        return v == 1
    return v


def _non_empty_text(v):
    return isinstance(v, str) and v != ""


def _setting_doc(row):
    r = dict(zip(S.setting_cols, row))
    value = json.loads(r["value"]) if r["value"] else None
    value = _bool_setting(value, r["type"])
    has_encrypted = False
    if r["encrypted"] and r["type"] in ("string", "keyval"):
        if r["type"] == "keyval":
            blank = {}
            if isinstance(value, dict):
                for k, v in value.items():
                    has_encrypted = has_encrypted or _non_empty_text(v)
                    blank[k] = ""
            value = blank
        else:
            has_encrypted = _non_empty_text(value)
            value = ""
    rules = [{"rule": x.get("rule", ""), "value": x.get("value"), "message": x.get("message", "")}
             for x in (json.loads(r["validation_rules"]) if r["validation_rules"] else None) or []]
    deps = [{"key": x.get("key", ""), "value": x.get("value"), "values": x.get("values") or [],
             "effect": x.get("effect", "")}
            for x in (json.loads(r["dependencies"]) if r["dependencies"] else None) or []]
    return {
        "id": r["id"], "label": r["label"] or "", "order": r["order"] or 0, "userId": r["user_id"] or 0,
        "isUserSpecific": bool(r["is_user_specific"]), "includeInUserSettings": bool(r["include_in_user_settings"]),
        "category": r["category"] or "", "subcategory": r["subcategory"] or "", "key": r["key"] or "",
        "value": value, "type": r["type"] or "", "guiType": r["gui_type"] or "",
        "options": json.loads(r["options"]) if r["options"] else None,
        "defaultValue": json.loads(r["default_value"]) if r["default_value"] else None,
        "description": r["description"] or "", "appId": r["app_id"] or "", "advanced": bool(r["advanced"]),
        "hideFromSettingsUI": bool(r["hide_from_settings_ui"]), "confidential": bool(r["confidential"]),
        "encrypted": bool(r["encrypted"]), "hasEncryptedValue": has_encrypted,
        "requiresRestart": bool(r["requires_restart"]), "version": r["version"] or 0,
        "validationRules": rules, "dependencies": deps,
    }


def _dumps(doc):
    # The program's JSON form: compact, UTF-8 as it is, and <, >, & and the
    # two line separators escaped (they only ever stand inside strings).
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def _user_doc(u, acl):
    return {"id": u["id"], "roleId": u["role_id"], "email": u["email"], "username": u["username"],
            "active": bool(u["active"]), "totpEnabled": bool(u["totp_enabled"]),
            "profilePicture": u["profile_picture"], "createdAt": _rfc3339(u["created_at"]), "acl": acl}


def _read_user(user_id):
    cur = S.db.execute(S.sql_user, (user_id,))
    row = cur.fetchone()
    return dict(zip([d[0] for d in cur.description], row)) if row is not None else None


def _read_acl(role_id):
    role = S.db.execute(S.sql_role, (role_id,)).fetchone()
    if role is not None and role[2]:
        return [r[2] for r in S.db.execute(S.sql_acl_all)]
    return [r[2] for r in S.db.execute(S.sql_acl_role, (role_id,))]


def _read_listing(user_id):
    # The core store first, then the other apps' stores (the program
    # keeps those in a hash map: with more than one, its order may
    # differ and the reply check says so).
    apps = [CORE] + sorted(r[0] for r in S.db.execute(
        "SELECT DISTINCT app_id FROM settings WHERE app_id <> ?", (CORE,)))
    listing = [_setting_doc(r) for app in apps
               for r in S.db.execute(S.sql_settings, (app, False, True, user_id, False))]
    return [s for s in listing if s["isUserSpecific"] or s["includeInUserSettings"]]


@app.get("/api/user")
async def get_user(request: Request):
    try:
        session, _, headers = api_chain(request)
    except Refused as r:
        return _json_response(r.body, r.status)
    user_id = session.get("userId") or 0
    if not CACHES:
        u = _read_user(user_id)
        if u is None:
            return _json_response(_fail(1000, "Failed to fetch user based on active session."), 500)
        doc = {"user": _user_doc(u, _read_acl(u["role_id"])), "settings": _read_listing(u["id"])}
        body = '{"result":true,"data":%s,"code":0}' % _dumps(doc)
        return _json_response(body.encode(), extra=headers)
    # As the program keeps them: the user's JSON up to its rule paths, each
    # role's rule paths and each user's settings array, as text; the reply
    # is joined from them.
    kept = S.user_text_cache.get(user_id)
    if kept is None:
        u = _read_user(user_id)
        if u is None:
            return _json_response(_fail(1000, "Failed to fetch user based on active session."), 500)
        text = _dumps(_user_doc(u, None))
        kept = S.user_text_cache[user_id] = (u["role_id"], text[:-len("null}")].encode())
    role_id, user_text = kept
    acl_text = S.acl_cache.get(role_id)
    if acl_text is None:
        acl_text = S.acl_cache[role_id] = _dumps(_read_acl(role_id)).encode()
    settings_text = S.listing_cache.get(user_id)
    if settings_text is None:
        settings_text = S.listing_cache[user_id] = _dumps(_read_listing(user_id)).encode()
    # Kept as bytes: the reply is one join (the program writes the kept
    # pieces as they are, without joining them).
    body = b"".join((b'{"result":true,"data":{"user":', user_text, acl_text, b'},"settings":', settings_text,
                     b'},"code":0}'))
    return _json_response(body, extra=headers)


# ---- the signed external API route ----

class TokenBucket:
    """Tokens at `rate` per second up to `burst`; a caller reserves the next
    token and waits for it unless that would pass its deadline."""

    def __init__(self, rate, burst):
        self.rate, self.burst = rate, burst
        self.tokens, self.last = float(burst), time.monotonic()

    def reserve(self, max_wait):
        now = time.monotonic()
        tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        tokens -= 1
        wait = -tokens / self.rate if tokens < 0 else 0.0
        if wait > max_wait:
            return None
        self.tokens, self.last = tokens, now
        return wait


def _match_ip(address, pattern):
    if "*" in pattern:
        a, p = address.split("."), pattern.split(".")
        return len(a) == len(p) and all(x == "*" or x == y for x, y in zip(p, a))
    if "/" in pattern:
        try:
            return ipaddress.ip_address(address) in ipaddress.ip_network(pattern, strict=False)
        except ValueError:
            return False
    return address == pattern


def client_ip(request):
    peer = request.client.host
    try:
        trusted = any(ipaddress.ip_address(peer) in n for n in TRUSTED_PROXIES)
    except ValueError:
        trusted = False
    if not trusted:
        return peer
    for name in S.remote_headers:
        v = request.headers.get(name)
        if not v:
            continue
        if "," not in v:
            return v
        hops = [h.strip() for h in v.split(",")]
        leftmost = ""
        for h in reversed(hops):
            if not h:
                continue
            try:
                if not any(ipaddress.ip_address(h) in n for n in TRUSTED_PROXIES):
                    return h
            except ValueError:
                return h
            leftmost = h
        if leftmost:
            return leftmost
    return peer


def effective_rate_limit(endpoint_id, declared):
    if not CACHES:
        return _effective_rate_limit(endpoint_id, declared)
    kept = S.effective_cache.get(endpoint_id)
    if kept is not None and time.monotonic() < kept[3]:
        return kept[:3]
    e = _effective_rate_limit(endpoint_id, declared)
    S.effective_cache[endpoint_id] = (e[0], e[1], e[2], time.monotonic() + RATE_CACHE_TTL_MS / 1000)
    return e


def _effective_rate_limit(endpoint_id, declared):
    key = ("ratelimit:%d" % endpoint_id).encode()
    with S.cache.begin() as txn:
        data = txn.get(key, db=S.cache_data)
        ttl = txn.get(key, db=S.cache_ttl)
    if data is not None and (ttl is None or int.from_bytes(ttl, "big", signed=True) >= time.time_ns() // 1_000_000):
        c = json.loads(data)
        return c["rps"], c["burst"], c["scope"]
    o = S.db.execute(S.sql_override, (endpoint_id,)).fetchone()
    e = declared
    if o is not None:
        r = dict(zip(S.override_cols, o))
        e = (r["rps"], r["burst"], r["scope"])
    text = json.dumps({"rps": e[0], "burst": e[1], "scope": e[2]}, separators=(",", ":")).encode()
    expiry = (time.time_ns() // 1_000_000 + RATE_CACHE_TTL_MS).to_bytes(8, "big", signed=True)
    with S.cache.begin(write=True) as txn:
        txn.put(key, text, db=S.cache_data)
        txn.put(key, expiry, db=S.cache_ttl)
    return e


def _ext_fail(message, status=200):
    return _json_response(_fail(1009, message), status)


def _endpoint():
    """The endpoint's row as a dict: kept while the change stamp stands."""
    stamp = S.change_stamp() if CACHES else None
    kept = S.endpoint_kept
    if stamp is not None and kept is not None and kept[0] == stamp:
        return kept[1]
    row = S.db.execute(S.sql_endpoint, ("meta", "GET", "/key")).fetchone()
    if row is None:
        return None
    ep = dict(zip(S.endpoint_cols, row))
    if stamp is not None:
        S.endpoint_kept = (stamp, ep)
    return ep


def _lookup_key(key_text):
    """(row, opened secret, scopes, IP list) of a stored key, or None."""
    if CACHES:
        kept = S.key_cache.get(key_text)
        if kept is not None:
            return kept
    krow = S.db.execute(S.sql_key, (key_text,)).fetchone()
    if krow is None:
        return None
    k = dict(zip(S.key_cols, krow))
    secret = S.master.for_user(k["user_id"]).open(k["secret_encrypted"]) if k["secret_encrypted"] else b""
    found = (k, secret, json.loads(k["scopes"]) if k["scopes"] else [],
             json.loads(k["ip_whitelist"]) if k["ip_whitelist"] else [])
    if CACHES:
        if len(S.key_cache) >= KEY_CACHE_ENTRIES:
            S.key_cache.clear()
        S.key_cache[key_text] = found
    return found


def _owner_can_admin(user_id):
    if not CACHES:
        role = S.db.execute("SELECT role_id FROM users WHERE id = ?", (user_id,)).fetchone()
        return role is not None and role[0] in S.allow_all
    standing = _standing(user_id)
    return standing is not None and standing[1] in S.allow_all


@app.get("/extapi/meta/v1/key")
async def get_key(request: Request):
    if not S.conf.get("app.externalapi.enabled", True):
        return _ext_fail("External API is currently disabled")
    ep = _endpoint()
    if ep is None:
        return _json_response(_fail(1000, "Failed to check endpoint availability"), 500)
    if ep["blocked"] or not ep["app_enabled"]:
        return _ext_fail("This endpoint has been disabled by an administrator")

    h = request.headers
    key_text, ts, sig = h.get("x-api-key", ""), h.get("x-timestamp", ""), h.get("x-signature", "")
    if not key_text or not ts or not sig:
        return _ext_fail("Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)")
    try:
        if abs(time.time() - int(ts, 10)) > S.conf.get("app.externalapi.auth.timestampWindow", 300):
            raise ValueError
    except ValueError:
        return _ext_fail("Invalid or expired timestamp")
    found = _lookup_key(key_text)
    if found is None:
        return _ext_fail("Invalid or disabled API key")
    k, secret, scopes, whitelist = found
    if not k["enabled"]:
        return _ext_fail("Invalid or disabled API key")
    if k["source"] != "extapi":
        return _ext_fail("This API key is not valid for the external API")
    if k["expires_at"] and k["expires_at"] < _now_text():
        return _ext_fail("API key has expired")
    body = await request.body()
    cap = S.conf.get("app.externalapi.auth.maxBodyBytes", 4 << 20)
    if cap > 0 and len(body) > cap:
        return _ext_fail("request body too large")
    mac = hmac.new(secret, digestmod=hashlib.sha256)
    for part in (ts.encode(), b"GET", request.url.path.encode(), body):
        mac.update(part)
    if not hmac.compare_digest(sig, mac.hexdigest()):
        return _ext_fail("")
    if CACHES:
        S.last_used_pending[k["id"]] = _now_text()
    else:
        S.last_used.put(k["id"])

    addr = client_ip(request)
    if whitelist:
        if not any(_match_ip(addr, p) for p in whitelist):
            return _ext_fail("Client IP %s not in API key whitelist" % addr)
    elif any(_match_ip(addr, p) for p in S.ip_blocklist):
        return _ext_fail("Access denied")

    rps, burst, scope = effective_rate_limit(ep["id"], (30.0, 60, "api_key"))
    caller = "key:%d" % k["id"] if scope == "api_key" else "ip:" + addr
    bucket_key = "meta:GET:/key:" + caller
    bucket = S.buckets.get(bucket_key)
    if bucket is None:
        bucket = S.buckets[bucket_key] = TokenBucket(rps, burst)
    bucket.rate, bucket.burst = rps, burst
    wait = bucket.reserve(RATE_WAIT_DEADLINE)
    limit = {"X-RateLimit-Limit": "%.2f" % rps}
    if wait is None:
        limit.update({"X-RateLimit-Remaining": "0", "Retry-After": "1"})
        return _json_response(_fail(1009, "Rate limit exceeded"), 429, limit)
    if wait > 0:
        await asyncio.sleep(wait)

    info = {"name": k["name"], "enabled": bool(k["enabled"]), "scopes": scopes,
            "canAdmin": _owner_can_admin(k["user_id"])}
    out = '{"result":true,"data":%s,"code":0}' % _dumps(info)
    return _json_response(out.encode(), extra=limit)
