#!/usr/bin/env python3
"""Runs a program on a terminal of its own and answers it like a person.

usage: drive.py WANT KEYS [WANT KEYS ...] -- PROGRAM [ARG ...]

Waits (10 s at most) for each WANT to show on the terminal, then types its
KEYS (backslash escapes allowed: \\r, \\x1b[C, \\x03). Prints everything the
terminal showed and exits with the program's code, or 99 when a WANT never
showed (the program is then killed).
"""
import codecs
import os
import pty
import re
import select
import signal
import sys
import time

args = sys.argv[1:]
cut = args.index("--")
script, prog = args[:cut], args[cut + 1:]
pairs = [(script[i], codecs.decode(script[i + 1], "unicode_escape")) for i in range(0, len(script), 2)]

pid, fd = pty.fork()
if pid == 0:
    os.execvp(prog[0], prog)

seen = b""
plain = ""


def read_some(deadline):
    global seen, plain
    left = deadline - time.time()
    if left <= 0:
        return False
    r, _, _ = select.select([fd], [], [], left)
    if not r:
        return False
    try:
        data = os.read(fd, 4096)
    except OSError:
        return False
    if not data:
        return False
    seen += data
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", seen.decode("utf-8", "replace"))
    return True


pos = 0
for want, keys in pairs:
    deadline = time.time() + 10
    while plain.find(want, pos) < 0:
        if not read_some(deadline):
            sys.stdout.write(plain)
            sys.stdout.write("\n[drive] never saw: %s\n" % want)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit(99)
    pos = plain.find(want, pos) + len(want)
    os.write(fd, keys.encode())
deadline = time.time() + 60
while read_some(deadline):
    pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(plain)
sys.exit(os.waitstatus_to_exitcode(status))
