# The stealers' server for the catch tests: listens on a loopback port,
# writes the port to argv[1] once listening, and appends to argv[2] the size
# of each piece of an upload the moment it arrives (a connection that sends
# nothing appends a 0), so that what comes over a connection still open
# counts at once; the bytes themselves go to "<argv[2]>.data", in the order
# they arrive. Each connection has a thread of its own: one held open by
# a frozen stealer keeps no other from being heard. Ends after argv[3]
# seconds at most.
import os
import socket
import sys
import threading
import time

lock = threading.Lock()


def note(b):
    with lock:
        if b:
            with open(sys.argv[2] + ".data", "ab") as f:
                f.write(b)
        with open(sys.argv[2], "a") as f:
            f.write("%d\n" % len(b))


def serve(conn):
    got = 0
    try:
        while True:
            b = conn.recv(65536)
            if not b:
                break
            got += len(b)
            note(b)
    except OSError:
        pass
    conn.close()
    if got == 0:
        note(b"")


srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
srv.settimeout(0.2)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
end = time.time() + float(sys.argv[3])
while time.time() < end:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        continue
    conn.settimeout(None)
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
