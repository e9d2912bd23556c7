#!/bin/bash
# What the person lets go runs again: qvl installed for a throw-away account
# that owns the console; a script of the account in its Downloads opens a
# decoy and is caught (critical, frozen); the person lets it go with `qvl
# resume`, once with the service running on and once after a restart of the
# service, and with `qvl release`. Each must run within a second of the
# answer and still run 30 s later, in the control groups it started in, its
# read of the decoy answered (it read the decoy: the person said it is
# theirs), and the command must have said so only for a process that runs.
. "$(dirname "$0")/harness.sh"

e2e_catch_setup
DECOY=$(jq -r '[.. | objects | select(.audit == true) | .path] | map(select(startswith("'"$HOME_DIR"'"))) |
  (map(select(test("wallet"; "i"))) + .) | .[0] // empty' "$DATA/state.json")
[ -n "$DECOY" ] || e2e_fail "no watched decoy in the account's home"
SCRIPT="$DL/wallet-sync.py"
cp "$(dirname "$0")/heartbeat.py" "$SCRIPT" && chown "$E2E_USER:" "$SCRIPT" || e2e_fail "can't place the script"

# The value of <what>_<name>.
var() {
  local v="$1_$2"
  echo "${!v}"
}

# Starts the script by the account in a session of its own; once it waits
# for its word, notes the groups it started in, then lets it open the decoy.
# Sets PID_<name>, BEAT_<name> (its heartbeat file) and HOME_<name>.
start() {
  local name=$1 beat="$DL/.beat-$1" pid
  : >"$beat" && chown "$E2E_USER:" "$beat" || e2e_fail "can't make $beat"
  setsid setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups /usr/bin/python3 "$SCRIPT" "$DECOY" "$beat" \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  disown "$pid"
  E2E_CLEANUPS+=("e2e_end_frozen $pid")
  e2e_eventually 5 'grep -qs wallet-sync "/proc/$pid/cmdline"' || e2e_fail "$name: the script didn't start"
  printf -v "PID_$name" %s "$pid"
  printf -v "BEAT_$name" %s "$beat"
  printf -v "HOME_$name" %s "$(cat "/proc/$pid/cgroup")"
  : >"$beat.go"
}

# The alert that froze the program, critical, its freeze done: ID_<name>.
caught() {
  local name=$1 pid
  pid=$(var PID "$name")
  e2e_froze_critical "$name" "$pid" || e2e_fail "$name was not caught"
  e2e_eventually 3 "e2e_frozen $pid" || e2e_fail "$name: not frozen after its alert"
  printf -v "ID_$name" %s "$(jq -r .id "$E2E_ALERT")"
}

# What shows how the process stands: its state, the groups it is in, where
# its threads wait in the kernel.
standing() {
  local pid=$1 t
  echo "state: $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1), groups: $(tr '\n' ' ' <"/proc/$pid/cgroup")"
  for t in /proc/"$pid"/task/*; do
    echo "thread ${t##*/}: wchan $(cat "$t/wchan" 2>/dev/null) $(head -3 "$t/stack" 2>/dev/null | tr '\n' ' ')"
  done
}

# Whether the program runs: not frozen, in the groups it started in, its
# heartbeat growing within `within` seconds, its decoy read answered with the
# decoy's bytes. Prints why not and fails.
runs() {
  local name=$1 within=$2 pid beat home size
  pid=$(var PID "$name")
  beat=$(var BEAT "$name")
  home=$(var HOME "$name")
  e2e_gone "$pid" && { echo "$name: it ended"; return 1; }
  size=$(stat -c %s "$beat")
  e2e_eventually "$within" '! e2e_frozen $pid && [ "$(stat -c %s "$beat")" -gt "$size" ]' ||
    { echo "$name (pid $pid): not running: $(standing "$pid")"; tail -2 "$beat"; grep "pid $pid" "$DATA/service.log" | tail -5
      return 1; }
  [ "$(cat "/proc/$pid/cgroup")" = "$home" ] ||
    { echo "$name: not back in the groups it started in: $(tr '\n' ' ' <"/proc/$pid/cgroup"), not $home"; return 1; }
  grep -qE '^read [1-9]' "$beat" || { echo "$name: its decoy read: $(sed -n 2p "$beat")"; return 1; }
}

# Lets the program go with the command given ("resume" or "release"): it
# must exit 0 and say it resumed the process.
let_go() {
  local name=$1 verb=$2 pid id out
  pid=$(var PID "$name")
  id=$(var ID "$name")
  out=$("$QVL" "$verb" "$id" 2>&1) || e2e_fail "$name: qvl $verb $id failed: $out"
  grep -q "resumed .*(pid $pid)" <<<"$out" || e2e_fail "$name: qvl $verb $id didn't say it resumed pid $pid: $out"
}

# Three programs caught side by side, so that the 30 s each must run on
# overlap.
for name in plain restarted released; do
  start "$name"
  caught "$name"
done
echo "caught: pids $PID_plain, $PID_restarted, $PID_released"

# Let go while the service runs on.
let_go plain resume
out=$(runs plain 1) || e2e_fail "$out"
let_go released release
out=$(runs released 1) || e2e_fail "$out"
e2e_frozen "$PID_restarted" || e2e_fail "restarted: let go with the others"
echo "resumed and released without a restart: running"

# Let go after a restart of the service.
OLD=$(cat "$DATA/ready")
"$LCTL" kickstart -k system/com.brisvane.service || e2e_fail "can't restart the service"
e2e_eventually 20 '[ -s "$DATA/ready" ] && [ "$(cat "$DATA/ready")" != "$OLD" ] &&
  [ "$(cat "$DATA/watching" 2>/dev/null)" = "$(cat "$DATA/ready")" ]' ||
  e2e_fail "the service didn't come back: $(tail -5 "$DATA/service.log")"
e2e_frozen "$PID_restarted" || e2e_fail "restarted: let go by the restart: $(standing "$PID_restarted")"
let_go restarted resume
LET_GO=$SECONDS
out=$(runs restarted 1) || e2e_fail "$out"
echo "resumed after a restart: running"

# Still running 30 s on, all three, the restart between included.
sleep $((30 - (SECONDS - LET_GO) > 0 ? 30 - (SECONDS - LET_GO) : 0))
for name in plain released restarted; do
  out=$(runs "$name" 2) || e2e_fail "$out, 30 s on"
done
echo "all three still running 30 s on, in the groups they started in"
