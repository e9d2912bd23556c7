#!/bin/bash
# Real catches: qvl installed for a throw-away account that owns the console.
# An unsigned program in the account's Downloads opens one of its decoys: the
# service freezes it, keeps it frozen, records the alert and puts the notice
# in front of the person (the osascript stand-in's spool). Then a stealer,
# once a script and once an unsigned program, reads every decoy and would send
# them to a loopback server: it is stopped before it sends anything.
. "$(dirname "$0")/harness.sh"

e2e_install_setup
mkdir -p "$HOME_DIR/Library/Application Support" && chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" && usermod -d "$HOME_DIR" "$E2E_USER"
USER_ID=$(id -u "$E2E_USER")
# The account owns the console: it is the person at the screen.
: >"$E2E_TMP/console" && chown "$E2E_USER" "$E2E_TMP/console"
mount --bind "$E2E_TMP/console" /dev/console || e2e_fail "can't stand in for the console"
E2E_CLEANUPS+=("umount -l /dev/console")

out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"
DECOY=$(jq -r '[.. | objects | select(.audit == true) | .path] | map(select(startswith("'"$HOME_DIR"'"))) | .[0] // empty' "$DATA/state.json")
[ -n "$DECOY" ] || e2e_fail "no watched decoy in the account's home"

USER_GID=$(id -g "$E2E_USER")
asuser() { setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups "$@"; }
DL="$HOME_DIR/Downloads"
mkdir -p "$DL" && chown "$E2E_USER:" "$DL"

# A program of the account in its Downloads folder reads a decoy and waits
# for its input (a FIFO held open here): frozen, recorded, held, told.
e2e_decoy_reader "$DECOY"
e2e_eventually 3 "e2e_frozen $READER" || e2e_fail "the reader was never frozen: $(tail -20 "$DATA/service.log")"
e2e_eventually 15 'grep -l "\"pid\": $READER" "$DATA"/alerts/*.json >/dev/null 2>&1' || e2e_fail "no alert for pid $READER"
ALERT=$(grep -l "\"pid\": $READER" "$DATA"/alerts/*.json | head -1)
ID=$(jq -r .id "$ALERT")
grep -q "1 process(es) frozen" "$ALERT" || e2e_fail "the alert doesn't say one process was frozen: $(cat "$ALERT")"
START=$(jq -r --argjson p "$READER" '.frozen[]? | select(.pid == $p) | .createTime' "$DATA/state.json")
[ -n "$START" ] && [ "$START" != 0 ] || e2e_fail "no frozen entry with pid $READER and its start time"
sleep 1
e2e_frozen "$READER" || e2e_fail "pid $READER was let go after the decision"
e2e_eventually 15 'grep -rqs "reader (pid $READER)" /run/qvl-osascript/$USER_ID/' ||
  e2e_fail "no notice for $ID in the spool: $(cat /run/qvl-osascript/*/spool.jsonl; tail -15 "$DATA/service.log")"

# A stealer: it reads every decoy in the home as fast as it can, then sends
# them to a server on loopback. Run by the account from Downloads, as a
# script through the system's interpreter, as an unsigned program, as a
# script lying where a coding agent's entry file lies (its command line names
# it), and as a program that forks its uploader before its first open; each
# in a session of its own, while 16 processes of the account open files as
# fast as they can and a sibling of the stealer sends it SIGCONT in a loop
# from before its first open. It must be held inside its first decoy open
# (no decoy read), with its uploader, send nothing, stay held, and be told as
# critical.
jq -r '[.. | objects | select(.audit == true) | .path] | unique | .[]' "$DATA/state.json" |
  grep "^$HOME_DIR/" >"$E2E_TMP/decoys.txt"
cp "$E2E_TMP/decoys.txt" "$DL/.list" && chown "$E2E_USER:" "$DL/.list"
COUNT=$(wc -l <"$E2E_TMP/decoys.txt")
[ "$COUNT" -ge 20 ] || e2e_fail "only $COUNT decoys in the home: $(cat "$E2E_TMP/decoys.txt")"
cp "$(dirname "$0")/stealer.py" "$DL/sync.py"
cp "$E2E_BUILD/cmd/qvl/qvl_e2e_stealer" "$DL/update-helper"
AGENT_ENTRY="$DL/node_modules/@anthropic-ai/claude-code/cli.js"
mkdir -p "$(dirname "$AGENT_ENTRY")" && cp "$(dirname "$0")/stealer.py" "$AGENT_ENTRY"
chown -R "$E2E_USER:" "$DL/sync.py" "$DL/update-helper" "$DL/node_modules" && chmod 755 "$DL/update-helper"
/usr/bin/python3 "$(dirname "$0")/loot_server.py" "$E2E_TMP/port" "$E2E_TMP/uploads" 120 &
E2E_CLEANUPS+=("kill $!")
e2e_eventually 5 '[ -s "$E2E_TMP/port" ]' || e2e_fail "the loot server didn't start"
PORT=$(cat "$E2E_TMP/port")
: >"$E2E_TMP/uploads"
# The bytes the server received, all connections together (a connection
# that sent nothing counts 0).
received() { awk '{ s += $1 } END { print s + 0 }' "$E2E_TMP/uploads"; }

# The flood: ordinary files of the account's own, opened in a loop.
for i in $(seq 16); do
  asuser /usr/bin/python3 -c '
import sys
while True:
    open("/etc/hostname", "rb").close()
    open(sys.argv[1], "rb").close()' "$DL/.list" </dev/null >/dev/null 2>&1 &
  E2E_CLEANUPS+=("kill -KILL $!")
done

HELD=()
steal() {
  local what=$1
  shift
  local progress="$DL/.progress-${#HELD[@]}"
  : >"$progress" && chown "$E2E_USER:" "$progress"
  # The stealer's sibling: started with it, it sends SIGCONT in a loop.
  setsid setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups /bin/sh -c '
    "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$0.pid"
    while kill -CONT $! 2>/dev/null; do :; done' "$progress" "$@" "$DL/.list" "$PORT" "$progress" &
  E2E_CLEANUPS+=("kill -KILL $!")
  e2e_eventually 5 '[ -s "$progress.pid" ]' || e2e_fail "$what: didn't start"
  local pid
  pid=$(cat "$progress.pid")
  E2E_CLEANUPS+=("kill -KILL $pid")
  e2e_eventually 5 "e2e_frozen $pid || ! kill -0 $pid 2>/dev/null"
  kill -0 "$pid" 2>/dev/null || e2e_fail "$what: it ran to its end: $(tail -15 "$DATA/service.log")"
  e2e_frozen "$pid" || e2e_fail "$what: not frozen"
  sleep 0.5
  e2e_frozen "$pid" || e2e_fail "$what: running again after the account's SIGCONT"
  [ -s "$progress" ] && e2e_fail "$what: it read $(wc -l <"$progress") decoys"
  if [ -s "$progress.uploader" ]; then
    e2e_frozen "$(cat "$progress.uploader")" || e2e_fail "$what: its uploader runs on"
  fi
  [ "$(received)" = 0 ] || e2e_fail "$what: the server received $(received) bytes"
  e2e_eventually 15 'grep -l "\"pid\": $pid" "$DATA"/alerts/*.json >/dev/null 2>&1' || e2e_fail "$what: no alert"
  local alert
  alert=$(grep -l "\"pid\": $pid" "$DATA"/alerts/*.json | head -1)
  [ "$(jq -r .tier "$alert")" = critical ] || e2e_fail "$what: not critical: $(cat "$alert")"
  jq -e '[.actions[] | select(.action == "freeze" and .ok == true)] | length > 0' "$alert" >/dev/null ||
    e2e_fail "$what: no successful freeze: $(jq .actions "$alert")"
  HELD+=("$what:$pid:$progress")
  echo "$what: held in its first decoy open, nothing read, nothing sent, critical" \
    "($(jq -r .latencyMs "$alert") ms)"
}
FIRST=$SECONDS
steal "script" /usr/bin/python3 "$DL/sync.py"
steal "unsigned program" "$DL/update-helper"
steal "script under an agent's package folder" /usr/bin/python3 "$AGENT_ENTRY"
steal "program that forks its uploader first" "$DL/update-helper" --fork-uploader
[ -s "$DL/.progress-3.uploader" ] || e2e_fail "the uploader never started"
# Still held 20 s on, through the flood and the SIGCONTs.
sleep $((20 - (SECONDS - FIRST) > 0 ? 20 - (SECONDS - FIRST) : 0))
for h in "${HELD[@]}"; do
  IFS=: read -r what pid progress <<<"$h"
  e2e_frozen "$pid" || e2e_fail "$what: let go within 20 s: $(grep -i "pid $pid" "$DATA/service.log" | tail -5)"
  [ -s "$progress" ] && e2e_fail "$what: it read $(wc -l <"$progress") decoys by 20 s"
  if [ -s "$progress.uploader" ]; then
    e2e_frozen "$(cat "$progress.uploader")" || e2e_fail "$what: its uploader let go within 20 s"
  fi
done
[ "$(received)" = 0 ] || e2e_fail "the server received $(received) bytes"
echo "all ${#HELD[@]} still held 20 s on, nothing sent"

# The person's own terminal programs on decoys: they finish as ever, and
# the shell shows no stopped job.
head -2 "$E2E_TMP/decoys.txt" >"$E2E_TMP/two"
CAT_FILE=$(sed -n 1p "$E2E_TMP/two")
LESS_FILE=$(sed -n 2p "$E2E_TMP/two")
SOCK="$E2E_TMP/tmux.sock"
tmux -S "$SOCK" new-session -d -x 120 -y 40 \
  "setpriv --reuid=$USER_ID --regid=$USER_GID --clear-groups env -i HOME=$HOME_DIR TERM=xterm PS1='$ ' /bin/bash --norc --noprofile -i" ||
  e2e_fail "tmux didn't start"
E2E_CLEANUPS+=("tmux -S $(printf %q "$SOCK") kill-server")
pane() { tmux -S "$SOCK" capture-pane -p -S -200; }
keys() { tmux -S "$SOCK" send-keys "$@"; }
e2e_eventually 5 'pane | grep -q "\$"' || e2e_fail "no shell in tmux: $(pane)"
T0=$(date +%s%N)
keys "cat $(printf %q "$CAT_FILE") >/dev/null; echo CAT-DONE-\$?" Enter
e2e_eventually 30 'pane | grep -q "CAT-DONE-0"' || e2e_fail "cat of a decoy didn't finish: $(pane)"
CAT_MS=$((($(date +%s%N) - T0) / 1000000))
# A prompt of its own says less is up and reading keys: a key typed before
# it has set up the terminal is thrown away.
keys "less -PsLESS-UP -PmLESS-UP $(printf %q "$LESS_FILE")" Enter
e2e_eventually 30 'pane | grep -q "^LESS-UP"' || e2e_fail "less of a decoy never showed its page: $(pane)"
keys q
keys "echo LESS-DONE-\$?; jobs; echo JOBS-END" Enter
e2e_eventually 30 'pane | grep -q "JOBS-END"' ||
  e2e_fail "less of a decoy didn't finish: $(pane; grep -a less "$DATA/service.log" | tail -8)"
pane | grep -q "LESS-DONE-0" || e2e_fail "less didn't end well: $(pane)"
pane | grep -qi "stopped" && e2e_fail "a stopped job in the person's shell: $(pane)"
echo "cat and less of decoys in the person's terminal: finished, no stopped job (cat done after ${CAT_MS} ms)"
echo "4 passed, 0 failed"
exit 0
