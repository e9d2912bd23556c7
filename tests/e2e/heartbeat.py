# A program that keeps working, for the whole-system test of letting a
# caught program go: it waits until "<beat>.go" exists, opens the decoy,
# reads it once and then appends a line to its heartbeat file every 50 ms for
# as long as it runs, so that a program that runs shows as a file that grows.
#
#   heartbeat.py <decoy> <beat>
#
# The heartbeat file gets "opened" once the open returned, then "read <n>"
# with the bytes its read got, or "refused <errno>" when the read failed,
# then "beat" lines.
import os
import sys
import time

decoy, beat = sys.argv[1:3]
out = os.open(beat, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)


def note(line):
    os.write(out, line.encode() + b"\n")


while not os.path.exists(beat + ".go"):
    time.sleep(0.02)
fd = os.open(decoy, os.O_RDONLY)
note("opened")
try:
    note("read %d" % len(os.read(fd, 65536)))
except OSError as e:
    note("refused %d" % e.errno)
while True:
    note("beat")
    time.sleep(0.05)
