#!/usr/bin/python3
"""An SMTP server for the e-mail channel tests, on Debian's aiosmtpd.

Usage: smtp_peer.py PORT OUTFILE [--tls CERT KEY] [--auth USER PASSWORD]

With --tls the server offers STARTTLS with the given certificate; with
--auth it accepts AUTH PLAIN (also before STARTTLS) for that user only and
requires it. Every accepted message is appended to OUTFILE as one JSON line:
{"from", "to", "content", "tls", "login"}. Prints "ready" once listening and
stops when standard input closes.
"""
import json
import ssl
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    # Authentication before STARTTLS is allowed on purpose (the cleartext tests).
    warnings.simplefilter("ignore")
    port = int(sys.argv[1])
    out = sys.argv[2]
    args = sys.argv[3:]
    tls_context = None
    user = password = None
    while args:
        if args[0] == "--tls":
            tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls_context.load_cert_chain(args[1], args[2])
            args = args[3:]
        elif args[0] == "--auth":
            user, password = args[1], args[2]
            args = args[3:]
        else:
            raise SystemExit("unknown argument " + args[0])

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and mechanism == "PLAIN"
              and auth_data.login.decode() == user and auth_data.password.decode() == password)
        return AuthResult(success=ok, auth_data=auth_data)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            auth = getattr(session, "auth_data", None)
            login = auth.login.decode() if isinstance(auth, LoginPassword) else None
            with open(out, "a", encoding="utf-8") as f:
                f.write(json.dumps({
                    "from": envelope.mail_from,
                    "to": envelope.rcpt_tos,
                    "content": envelope.content.decode("utf-8", "replace"),
                    "tls": session.ssl is not None,
                    "login": login,
                }) + "\n")
            return "250 Message accepted for delivery"

    kwargs = {}
    if tls_context is not None:
        kwargs["tls_context"] = tls_context
    if user is not None:
        kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("ready", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
