# The stealer's server for the catch test: listens on a loopback port,
# writes the port to argv[1] once listening, and appends the size of every
# upload to argv[2]. Ends after argv[3] seconds at most.
import socket
import sys
import time

srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
srv.settimeout(0.2)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
end = time.time() + float(sys.argv[3])
while time.time() < end:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        continue
    got = 0
    conn.settimeout(1)
    try:
        while True:
            b = conn.recv(65536)
            if not b:
                break
            got += len(b)
    except OSError:
        pass
    conn.close()
    with open(sys.argv[2], "a") as f:
        f.write("%d\n" % got)
