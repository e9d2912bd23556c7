"""A loopback HTTPS server for the list download tests.

Usage: lists_server.py CERT KEY PORT DIR

Each request is answered by the rule for "host path" (or "path") in
DIR/plan.json, read afresh per request; every request is appended to
DIR/requests.log as "host path user-agent". Rules:
  {"status": 404}                 a bare status
  {"redirect": "URL"}             302 to URL
  {"names": N}                    N names, one a line
  {"names": N, "size": B}         N names, then comment lines to exactly B bytes
  {"sleep": S, ...}               wait S seconds first
"""
import http.server
import json
import os
import ssl
import sys
import time

cert, key, port, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]


def names(n):
    for i in range(n):
        yield b"n%d.blocked-example.com\n" % i


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write("%s %s %s|%s\n" % (host, self.path, self.headers.get("User-Agent"), self.headers.get("Accept")))
        try:
            with open(os.path.join(root, "plan.json")) as f:
                plan = json.load(f)
        except OSError:
            plan = {}
        rule = plan.get(host + " " + self.path) or plan.get(self.path) or {"status": 404}
        if "sleep" in rule:
            time.sleep(rule["sleep"])
        if "redirect" in rule:
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "names" not in rule:
            self.send_response(rule.get("status", 404))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        head = b"# Version: test-1\n"
        body = b"".join(names(rule["names"]))
        size = rule.get("size", len(head) + len(body))
        pad = size - len(head) - len(body)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(head)
        self.wfile.write(body)
        line = b"#" + b"x" * 1022 + b"\n"
        while pad > 0:
            chunk = line * 64 if pad >= len(line) * 64 else (line if pad >= len(line) else b"#" * (pad - 1) + b"\n")
            if pad == 1:
                chunk = b"\n"
            self.wfile.write(chunk)
            pad -= len(chunk)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(os.path.join(root, "ready-%d" % port), "w").close()
server.serve_forever()
