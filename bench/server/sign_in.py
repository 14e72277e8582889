#!/usr/bin/env python3
"""Signs a new user up and in on a fresh server through the browser's routes
(crumb, CSRF header, session cookie), as a first visitor would.
  bench/server/sign_in.py <port>
SIGN_IN_TIMEOUT (seconds, 60) bounds each request: a program under
callgrind takes minutes for the password hashes.
"""
import http.client, json, os, sys
port = int(sys.argv[1])
cookies, csrf = {}, ""
def send(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=float(os.environ.get("SIGN_IN_TIMEOUT", "60")))
    headers = {"Content-Type": "application/json"}
    if cookies:
        headers["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    if csrf:
        headers["X-CSRF-Token"] = csrf
    conn.request(method, path, body, headers)
    res = conn.getresponse()
    data = res.read()
    for value in res.headers.get_all("Set-Cookie") or []:
        name, _, val = value.split(";", 1)[0].partition("=")
        if val:
            cookies[name] = val
    conn.close()
    return res.status, data
status, data = send("GET", "/crumb")
csrf = json.loads(data)["data"]["crumb"]
user = {"email": "admin@example.com", "username": "admin", "password": "Bench-Pass-2026!",
        "dateFormat": "yyyy-MM-dd", "timeFormat": "HH:mm"}
status, data = send("POST", "/signup/email", json.dumps(user))
signed_up = data
if status != 200:
    sys.exit("sign-up: %d %r" % (status, data))
status, data = send("POST", "/signin/email", json.dumps({"email": user["email"], "password": user["password"]}))
if status != 200 or b'"result":true' not in data:
    sys.exit("sign-in: %d %r (sign-up answered %r)" % (status, data, signed_up))
