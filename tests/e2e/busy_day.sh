#!/bin/bash
# A busy stretch of a day: qvl installed for a throw-away account, whose home
# then sees a burst of file churn (files created, written, renamed and
# deleted), opens of ordinary files and program starts. Throughout, the
# service answers `qvl status`, a decoy open in the middle of the burst is
# still caught, the file-event losses it logs stay few, and its event logger
# keeps a bounded number of descriptors open. Speed is the day bench's
# business (scripts/bench-day), not this test's.
. "$(dirname "$0")/harness.sh"

e2e_install_setup
mkdir -p "$HOME_DIR/Library/Application Support" "$HOME_DIR/work" "$HOME_DIR/docs" "$HOME_DIR/Downloads" &&
  chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" && usermod -d "$HOME_DIR" "$E2E_USER"
USER_ID=$(id -u "$E2E_USER")
USER_GID=$(id -g "$E2E_USER")
asuser() { setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups "$@"; }

out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"
SVC=$(cat "$DATA/watching")
LOGGER=$(pgrep -P "$SVC" -x eslogger | head -1)
[ -n "$LOGGER" ] || e2e_fail "the service (pid $SVC) has no event logger"
DECOY=$(jq -r '[.. | objects | select(.audit == true) | .path] | map(select(startswith("'"$HOME_DIR"'"))) | .[0] // empty' "$DATA/state.json")
[ -n "$DECOY" ] || e2e_fail "no watched decoy in the account's home"
for i in $(seq 100); do echo "document $i" >"$HOME_DIR/docs/doc$i.txt"; done
chown -R "$E2E_USER:" "$HOME_DIR/docs"
LOST_BEFORE=$(grep -c "file events were lost" "$DATA/service.log")

# The burst, as the account: about 1,500 files a second through their whole
# life, 300 opens a second of its documents and 5 program starts a second.
cat >"$E2E_TMP/day.py" <<'PY'
import os, sys, time
home, seconds = sys.argv[1], float(sys.argv[2])
docs = [f"{home}/docs/doc{i}.txt" for i in range(1, 101)]
null = os.open("/dev/null", os.O_WRONLY)
acts = [(os.POSIX_SPAWN_DUP2, null, 1)]
start = time.monotonic()
made = opened = started = 0
kids = []
while (t := time.monotonic() - start) < seconds:
    while made < int(t * 1500):
        p = f"{home}/work/f{made % 500}"
        fd = os.open(p, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        os.write(fd, b"x" * 256)
        os.close(fd)
        os.rename(p, p + ".done")
        os.unlink(p + ".done")
        made += 1
    while opened < int(t * 300):
        with open(docs[opened % len(docs)], "rb") as f:
            f.read(64)
        opened += 1
    while started < int(t * 5):
        kids.append(os.posix_spawn("/bin/true", ["true"], os.environ, file_actions=acts))
        started += 1
    kids = [k for k in kids if not os.waitpid(k, os.WNOHANG)[0]]
    time.sleep(0.002)
for k in kids:
    os.waitpid(k, 0)
print(made, opened, started)
PY
chmod 644 "$E2E_TMP/day.py"
# The person's own work runs in a session of its own, as a terminal or a
# desktop starts it: a caught program's process group is held with it, and
# the burst is none of that program's doing.
asuser setsid /usr/bin/python3 "$E2E_TMP/day.py" "$HOME_DIR" 30 >"$E2E_TMP/day.out" 2>&1 </dev/null &
DAY=$!
E2E_CLEANUPS+=("kill -KILL $DAY")

# The logger's descriptors, sampled through the burst.
(
  most=0
  while kill -0 "$DAY" 2>/dev/null; do
    n=$(ls "/proc/$LOGGER/fd" 2>/dev/null | wc -l)
    [ "$n" -gt "$most" ] && most=$n && echo "$most" >"$E2E_TMP/fds"
    sleep 0.2
  done
) &
E2E_CLEANUPS+=("kill -KILL $!")

# `qvl status` answers all through the burst.
sleep 3
for i in 1 2 3; do
  s=$("$QVL" status 2>&1) || e2e_fail "qvl status failed during the burst: $s"
  grep -q "Service running" <<<"$s" || e2e_fail "qvl status during the burst: $s"
  sleep 4
done

# In the middle of it, a program of the account in its Downloads reads a
# decoy (and waits on its input, a FIFO held open here): still caught.
e2e_decoy_reader "$DECOY"
e2e_eventually 5 "e2e_frozen $READER" || e2e_fail "the decoy reader was never frozen: $(tail -20 "$DATA/service.log")"
e2e_eventually 20 'grep -l "\"pid\": $READER" "$DATA"/alerts/*.json >/dev/null 2>&1' ||
  e2e_fail "no alert for pid $READER: $(tail -20 "$DATA/service.log")"
echo "decoy open during the burst: frozen and recorded"

wait "$DAY" || e2e_fail "the burst failed: $(cat "$E2E_TMP/day.out")"
read -r MADE OPENED STARTED <"$E2E_TMP/day.out"
echo "burst: $MADE files, $OPENED opens, $STARTED programs"
# How much it did in its 30 seconds follows the machine's load; that it did
# each of its kinds of work does not.
[ "${MADE:-0}" -gt 0 ] && [ "${OPENED:-0}" -gt 0 ] && [ "${STARTED:-0}" -gt 0 ] ||
  e2e_fail "the burst left out a kind of work: $(cat "$E2E_TMP/day.out")"

s=$("$QVL" status 2>&1) || e2e_fail "qvl status after the burst: $s"
grep -q "Service running" <<<"$s" || e2e_fail "qvl status after the burst: $s"
[ "$(cat "$DATA/watching" 2>/dev/null)" = "$SVC" ] || e2e_fail "the service stopped watching or was restarted"
kill -0 "$LOGGER" 2>/dev/null || e2e_fail "the event logger (pid $LOGGER) ended during the burst"
FDS=$(cat "$E2E_TMP/fds" 2>/dev/null || echo 0)
[ "$FDS" -gt 0 ] && [ "$FDS" -le 64 ] || e2e_fail "the event logger held up to $FDS descriptors"
LOST=$(($(grep -c "file events were lost" "$DATA/service.log") - LOST_BEFORE))
[ "$LOST" -le 2 ] || e2e_fail "$LOST file-event losses logged: $(grep "file events were lost" "$DATA/service.log" | tail -5)"
echo "service answering, logger at most $FDS descriptors, $LOST losses logged"
echo "3 passed, 0 failed"
exit 0
