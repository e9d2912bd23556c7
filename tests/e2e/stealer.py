# A stand-in for a credential stealer written as a script, for the
# whole-system catch test: reads every file in the list as fast as it can,
# then sends it all to a server on loopback.
import socket
import sys

loot = b""
with open(sys.argv[1]) as names:
    for name in names.read().split("\n"):
        if not name:
            continue
        try:
            with open(name, "rb") as f:
                loot += f.read()
        except OSError:
            pass
with socket.create_connection(("127.0.0.1", int(sys.argv[2]))) as s:
    s.sendall(loot)
