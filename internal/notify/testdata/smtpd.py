"""A loopback SMTP server for the e-mail channel's tests.

smtpd.py MODE PORT CERT KEY USER PASSWORD OUT
MODE: starttls (STARTTLS required before AUTH), implicit (TLS from the first
byte) or plain (no STARTTLS offered). Every message received is appended to
OUT as one JSON line; "ready" is printed once the server listens.
"""
import json
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

mode, port, cert, key, user, password, out = sys.argv[1:8]
logins = []


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, "a") as f:
            f.write(json.dumps({
                "helo": session.host_name,
                "from": envelope.mail_from,
                "rcpt": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8", "replace"),
                "logins": logins,
            }) + "\n")
        return "250 OK"


def auth(server, session, envelope, mechanism, data):
    ok = data.login.decode() == user and data.password.decode() == password
    logins.append([mechanism, data.login.decode()])
    return AuthResult(success=ok, handled=False)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
kw = dict(hostname="127.0.0.1", port=int(port), authenticator=auth, auth_require_tls=True)
if mode == "starttls":
    c = Controller(Handler(), tls_context=ctx, require_starttls=True, **kw)
elif mode == "implicit":
    c = Controller(Handler(), ssl_context=ctx, **kw)
else:
    c = Controller(Handler(), auth_require_tls=False, **{k: v for k, v in kw.items() if k != "auth_require_tls"})
c.start()
print("ready", flush=True)
while True:
    time.sleep(3600)
