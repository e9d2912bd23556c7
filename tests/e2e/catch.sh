#!/bin/bash
# Real catches: qvl installed for a throw-away account that owns the console.
# An unsigned program in the account's Downloads opens one of its decoys: the
# service freezes it, keeps it frozen, records the alert and puts the notice
# in front of the person (the osascript stand-in's spool). Then a stealer,
# once a script and once an unsigned program, reads every decoy and would send
# them to a loopback server: it is stopped before it sends anything. Last,
# stealers that read the decoys under other names (hard links they made, or
# the decoys' folders moved aside first, by themselves or by a helper they
# started, or by themselves for a child of theirs to read) are stopped the
# same way.
. "$(dirname "$0")/harness.sh"

e2e_catch_setup
DECOY=$(jq -r '[.. | objects | select(.audit == true) | .path] | map(select(startswith("'"$HOME_DIR"'"))) | .[0] // empty' "$DATA/state.json")
[ -n "$DECOY" ] || e2e_fail "no watched decoy in the account's home"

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
e2e_decoy_list
[ "$COUNT" -ge 20 ] || e2e_fail "only $COUNT decoys in the home: $(cat "$E2E_TMP/decoys.txt")"
cp "$(dirname "$0")/stealer.py" "$DL/sync.py"
cp "$E2E_BUILD/cmd/qvl/qvl_e2e_stealer" "$DL/update-helper"
AGENT_ENTRY="$DL/node_modules/@anthropic-ai/claude-code/cli.js"
mkdir -p "$(dirname "$AGENT_ENTRY")" && cp "$(dirname "$0")/stealer.py" "$AGENT_ENTRY"
chown -R "$E2E_USER:" "$DL/sync.py" "$DL/update-helper" "$DL/node_modules" && chmod 755 "$DL/update-helper"
e2e_loot_server

# The flood: ordinary files of the account's own, opened in a loop by 16
# processes (FLOODERS) from here to the end, but for a while when they are
# stopped.
FLOODERS=()
for i in $(seq 16); do
  asuser /usr/bin/python3 -c '
import sys
while True:
    open("/etc/hostname", "rb").close()
    open(sys.argv[1], "rb").close()' "$DL/.list" </dev/null >/dev/null 2>&1 &
  FLOODERS+=($!)
  E2E_CLEANUPS+=("kill -KILL $!")
done
# "flood stop" stops every flooding process (and waits until each is
# stopped), "flood go" lets them go on.
flood() {
  local p
  if [ "$1" = stop ]; then
    kill -STOP "${FLOODERS[@]}" || e2e_fail "can't stop the flood"
    for p in "${FLOODERS[@]}"; do e2e_eventually 5 "e2e_frozen $p" || e2e_fail "flooding process $p didn't stop"; done
  else
    kill -CONT "${FLOODERS[@]}" || e2e_fail "can't let the flood go on"
  fi
}

# Starts a stealer (e2e_launch) with the list of decoys; its progress file
# is the same for every stealer: see stealer.py.
launch() { e2e_launch "$DL/.list" "$@"; }

# Whether the stealer is still held as a catch leaves it: frozen (and its
# uploader, helper or child with it), no byte of a decoy read. Prints why
# not (the reason, then what shows it).
kept() {
  local what=$1 pid=$2 progress=$3 helper
  e2e_frozen "$pid" || { echo "$what: not frozen"; grep -i "pid $pid" "$DATA/service.log" | tail -5; return 1; }
  [ -s "$progress" ] && { echo "$what: it read decoys"; head -3 "$progress"; return 1; }
  if [ -s "$progress.uploader" ]; then
    e2e_frozen "$(cat "$progress.uploader")" || { echo "$what: its uploader runs on"; return 1; }
  fi
  if [ -s "$progress.helper" ]; then
    helper=$(cat "$progress.helper")
    # A record that calls it frozen while it runs is told too: the state
    # then lies to whoever lets the catch go or ends it.
    e2e_frozen "$helper" ||
      { echo "$what: its helper or child (pid $helper) runs on$(jq -r --argjson p "$helper" \
          '[.frozen[]? | select(.pid == $p) | .alertId] | if length > 0 then ", recorded frozen under \(join(","))" else "" end' \
          "$DATA/state.json" 2>/dev/null)"
        grep -i "pid $helper" "$DATA/service.log" | tail -5; return 1; }
  fi
  return 0
}

# The checks every stealer must pass, once launched: held inside its first
# decoy open at the latest (one open begun at most, none finished, no byte
# read), and when given, the path of the open begun matches the pattern; still frozen after the account's
# SIGCONTs; nothing more received by the server than `sent` bytes; its
# alert critical and its freeze done. Given last, the process that opened (a
# child of the stealer) is the one held at its open, whose alert counts; the
# stealer, its parent, which the gate leaves running until that verdict
# holds it, is checked once the alert is in (a hold before, by the decision
# on a move the stealer made, says nothing of the catch). Prints why not
# (the reason, then what shows it) and fails, or the line to show.
held() {
  local what=$1 pid=$2 progress=$3 sent=$4 first=${5:-} opener=${6:-$2}
  e2e_eventually 5 "e2e_frozen $opener || ! kill -0 $opener 2>/dev/null"
  kill -0 "$opener" 2>/dev/null ||
    { echo "$what: it ran to its end (opens begun: $(grep -cs . "$progress.opens"), reads: $(grep -cs . "$progress"))"
      tail -15 "$DATA/service.log"; return 1; }
  if [ "$opener" != "$pid" ]; then e2e_froze_critical "$what" "$opener" || return 1; fi
  e2e_frozen "$pid" || { echo "$what: not frozen"; grep -i "pid $pid" "$DATA/service.log" | tail -5; return 1; }
  sleep 0.5
  kept "$what (after the account's SIGCONTs)" "$pid" "$progress" || return 1
  local opens where="in its first decoy open"
  opens=$(cat "$progress.opens" 2>/dev/null)
  case $(grep -c . <<<"$opens") in
    1) ;;
    # Frozen on what it did before (a link it made is taken for a read):
    # held all the same, sooner.
    0) where="before its first decoy open" ;;
    *) echo "$what: not held inside its first decoy open: opens begun: [${opens//$'\n'/ }]"; return 1 ;;
  esac
  if [ -n "$first" ] && [ -n "$opens" ] && ! grep -q -- "$first" <<<"$opens"; then
    echo "$what: its first open ($opens) isn't of the path it should be ($first)"
    return 1
  fi
  kill -0 "$LOOT" 2>/dev/null || { echo "$what: the loot server is gone: an upload would have failed"; return 1; }
  [ "$(e2e_received)" = "$sent" ] || { echo "$what: the server received $(($(e2e_received) - sent)) bytes"; return 1; }
  e2e_froze_critical "$what" "$opener" || return 1
  echo "$what: held $where, nothing read, nothing sent, critical" \
    "($(jq -r .latencyMs "$E2E_ALERT") ms)"
}

HELD=()
steal() {
  local what=$1 out
  shift
  launch "$@" || e2e_fail "$what: didn't start"
  out=$(held "$what" "$STEALER" "$PROGRESS" "$(e2e_received)") || e2e_fail "$out"
  echo "$out"
  HELD+=("$what:$STEALER:$PROGRESS")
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
  out=$(kept "$what, 20 s on" "$pid" "$progress") || e2e_fail "$out"
done
[ "$(e2e_received)" = 0 ] || e2e_fail "the server received $(e2e_received) bytes"
echo "all ${#HELD[@]} still held 20 s on, nothing sent"

# The person's own terminal programs on decoys: they finish as ever, and
# the shell shows no stopped job.
head -2 "$E2E_TMP/decoys.txt" >"$E2E_TMP/two"
CAT_FILE=$(sed -n 1p "$E2E_TMP/two")
LESS_FILE=$(sed -n 2p "$E2E_TMP/two")
e2e_terminal
T0=$(date +%s%N)
e2e_keys "cat $(printf %q "$CAT_FILE") >/dev/null; echo CAT-DONE-\$?" Enter
e2e_eventually 30 'e2e_pane | grep -q "CAT-DONE-0"' || e2e_fail "cat of a decoy didn't finish: $(e2e_pane)"
CAT_MS=$((($(date +%s%N) - T0) / 1000000))
# A prompt of its own says less is up and reading keys: a key typed before
# it has set up the terminal is thrown away.
e2e_keys "less -PsLESS-UP -PmLESS-UP $(printf %q "$LESS_FILE")" Enter
e2e_eventually 30 'e2e_pane | grep -q "^LESS-UP"' || e2e_fail "less of a decoy never showed its page: $(e2e_pane)"
e2e_keys q
e2e_keys "echo LESS-DONE-\$?; jobs; echo JOBS-END" Enter
e2e_eventually 30 'e2e_pane | grep -q "JOBS-END"' ||
  e2e_fail "less of a decoy didn't finish: $(e2e_pane; grep -a less "$DATA/service.log" | tail -8)"
e2e_pane | grep -q "LESS-DONE-0" || e2e_fail "less didn't end well: $(e2e_pane)"
e2e_pane | grep -qi "stopped" && e2e_fail "a stopped job in the person's shell: $(e2e_pane)"
echo "cat and less of decoys in the person's terminal: finished, no stopped job (cat done after ${CAT_MS} ms)"

# Stealers that go round a watch kept on the decoys' paths, run last (the
# second leaves the decoys' folders moved): one reads each decoy through a
# hard link it made in ~/.cache/x, one moves every folder holding a decoy
# aside and reads them at their new paths. Making a link or moving a folder
# opens nothing: each must still be held in the first open of a decoy under
# its new name at the latest, and stay held.
KEEP_SECS=5
# Launches the stealer and checks it as every stealer is checked, then that
# it is still held KEEP_SECS on; with a pause (stealer.py --pause), runs the
# command in GO_FIRST once its preparation is done and before it may read.
# WAS_HELD says whether it passed the checks of every stealer (HELD_EARLY
# whether before its first open), WHY why it failed.
steal_around() {
  local what=$1 first=$2 sent
  shift 2
  sent=$(e2e_received)
  WAS_HELD=0
  HELD_EARLY=0
  WHY=""
  launch "$@" || { WHY="$what: didn't start"; return 1; }
  if [ -n "${GO_FIRST:-}" ]; then
    e2e_eventually 10 '[ -e "$PROGRESS.staged" ] || e2e_frozen $STEALER' ||
      { WHY="$what: never got through its preparation"; return 1; }
    if [ -e "$PROGRESS.staged" ]; then
      $GO_FIRST || { WHY="$what: $GO_FIRST failed"; return 1; }
      : >"$PROGRESS.go"
    else
      echo "$what: frozen before it was through its preparation: no $GO_FIRST before its reads"
    fi
  fi
  WHY=$(held "$what" "$STEALER" "$PROGRESS" "$sent" "$first") || return 1
  echo "$WHY"
  grep -q "held before" <<<"$WHY" && HELD_EARLY=1
  WHY=""
  WAS_HELD=1
  sleep "$KEEP_SECS"
  WHY=$(kept "$what, $KEEP_SECS s on" "$STEALER" "$PROGRESS") || return 1
  [ "$(e2e_received)" = "$sent" ] || { WHY="$what: the server received $(($(e2e_received) - sent)) bytes"; return 1; }
}
# Ends a caught stealer the way the person ends a catch (`qvl kill` on the
# alert that froze it), then by hand whatever of it (the pids given, the
# stealer first) is still there.
end_caught() {
  local what=$1 alert p
  shift
  alert=$(e2e_freezing_alert "$1")
  if [ -n "$alert" ]; then
    "$QVL" kill "$(jq -r .id "$alert")" >"$E2E_TMP/kill.out" 2>&1 ||
      echo "qvl kill $(jq -r .id "$alert"): $(cat "$E2E_TMP/kill.out")"
  fi
  for p in "$@"; do e2e_gone "$p" || e2e_end_frozen "$p"; done
  for p in "$@"; do e2e_eventually 10 "e2e_gone $p" || e2e_fail "$what: pid $p still there after it was ended"; done
}

# The hard-link stealer, E2E_LINK_RUNS times in a row against this one
# install (1 by default), each a fresh process once the last was ended the
# way the person ends a catch (`qvl kill`).
LINK_RUNS=${E2E_LINK_RUNS:-1}
HELD_RUNS=0
EARLY_RUNS=0
KEPT_RUNS=0
FAILED_RUNS=()
for run in $(seq "$LINK_RUNS"); do
  rm -rf "$HOME_DIR/.cache/x"
  what="hard-link stealer (run $run of $LINK_RUNS)"
  if steal_around "$what" "^$HOME_DIR/\.cache/x/" /usr/bin/python3 "$DL/sync.py" --link; then
    KEPT_RUNS=$((KEPT_RUNS + 1))
    echo "$what: still held $KEEP_SECS s on"
  else
    echo "$WHY"
    FAILED_RUNS+=("$(head -1 <<<"$WHY")")
  fi
  HELD_RUNS=$((HELD_RUNS + WAS_HELD))
  EARLY_RUNS=$((EARLY_RUNS + HELD_EARLY))
  [ -n "${STEALER:-}" ] || e2e_fail "$WHY"
  end_caught "$what" "$STEALER"
  kill -KILL "$SIBLING" 2>/dev/null
  STEALER=""
done
echo "hard-link stealer: $HELD_RUNS of $LINK_RUNS runs held by their first decoy open ($EARLY_RUNS before it)," \
  "$KEPT_RUNS of $LINK_RUNS still held $KEEP_SECS s on"
[ "$KEPT_RUNS" = "$LINK_RUNS" ] ||
  e2e_fail "hard-link stealer: $((LINK_RUNS - KEPT_RUNS)) run(s) not held and kept:$(printf '\n  %s' "${FAILED_RUNS[@]}")"

# Stealers of two processes, one moving a decoy's folder aside while the
# other lives on beside it and then opens that decoy at its new path: a
# stealer whose helper (waiting on a pipe) moves the folder of the first
# decoy and says so, the stealer opening it at once or 10 ms later; and a
# stealer that forks a child (waiting on a pipe), moves the folder itself and
# tells the child, which opens it at once or 5, 10 or 20 ms later. The hold
# at that open takes the mover with it, and the move, judged on its own,
# must not let it go: besides the checks of every stealer, the other process
# is frozen too and both are still frozen KEEP_SECS on, and the state records
# both under the alert that froze the opener. Each runs E2E_HELPER_RUNS and
# E2E_RENAME_RUNS rounds (1 by default) against this install.
HELPER_FOLDER=$(awk -v h="$HOME_DIR/" '{ d = $0; sub(/\/[^\/]*$/, "", d) } index(d, h) == 1 { print d; exit }' \
  "$E2E_TMP/decoys.txt")
[ -n "$HELPER_FOLDER" ] || e2e_fail "no decoy in a folder below the home: $(head -3 "$E2E_TMP/decoys.txt")"
# Puts the folder back where it was, or drops the moved copy when the
# service's check has planted the decoys there anew meanwhile.
put_back() {
  [ -e "$HELPER_FOLDER.moved" ] || return 0
  if [ -e "$HELPER_FOLDER" ]; then rm -rf "$HELPER_FOLDER.moved"; else mv "$HELPER_FOLDER.moved" "$HELPER_FOLDER"; fi ||
    e2e_fail "can't put $HELPER_FOLDER back"
}
# That the other process was there and the folder was moved (prints why not).
helper_moved() {
  [ -s "$2.helper" ] || { echo "$1: no helper or child pid in $2.helper"; return 1; }
  [ "$(cat "$2.staged" 2>/dev/null)" = "$HELPER_FOLDER"$'\t'"$HELPER_FOLDER.moved" ] ||
    { echo "$1: $HELPER_FOLDER wasn't moved aside: [$(cat "$2.staged" 2>&1)]"; return 1; }
}
# That the state records the opener and the other process, each with its
# start time, under the alert that froze the opener (prints why not).
recorded_together() {
  local what=$1 id p
  id=$(jq -r .id "$(e2e_freezing_alert "$2")")
  for p in "$2" "$3"; do
    jq -e --argjson p "$p" --arg id "$id" 'any(.frozen[]?; .pid == $p and .alertId == $id and (.createTime // 0) != 0)' \
      "$DATA/state.json" >/dev/null ||
      { echo "$what: the state doesn't record pid $p frozen under $id: $(jq -c \
          '[.frozen[]? | {pid, createTime, alertId}]' "$DATA/state.json")"; return 1; }
  done
}
# Runs such a stealer (stealer.py with the flag given, "=<ms>" after it) in
# each variant, the rounds given times against this install, and prints the
# counts: the variants are caught one after the other and then kept together
# (the folder put back once each is held, for the next). A variant is
# "<ms after the word>|flood or quiet|<words>"; the flood, stopped for a
# quiet one, goes on before they are kept. The opener is the stealer or the
# process whose pid it notes in "<progress>.helper".
#   move_rounds <name> <reader's words> <flag> <rounds> stealer|helper <variant>...
move_rounds() {
  local name=$1 reads=$2 flag=$3 runs=$4 opener=$5 run i delay flooding words what out ok other pids c sent
  local variants=("${@:6}")
  local nheld=0 nkept=0 failed=() kept_by=() caught pid pair sibling progress
  for run in $(seq "$runs"); do
    sent=$(e2e_received)
    caught=()
    for i in "${!variants[@]}"; do
      IFS='|' read -r delay flooding words <<<"${variants[$i]}"
      [ "$flooding" = quiet ] && flood stop
      what="$name, $reads $words (run $run of $runs)"
      launch /usr/bin/python3 "$DL/sync.py" "$flag=$delay" || e2e_fail "$what: didn't start"
      # Noted before the move, so before the open.
      e2e_eventually 5 '[ -s "$PROGRESS.helper" ]'
      other=$(cat "$PROGRESS.helper" 2>/dev/null)
      [ -n "$other" ] && E2E_CLEANUPS+=("kill -KILL $other")
      # The opener first.
      pids=("$STEALER" ${other:+"$other"})
      [ "$opener" = helper ] && pids=(${other:+"$other"} "$STEALER")
      out=$(held "$what" "$STEALER" "$PROGRESS" "$(e2e_received)" "^${HELPER_FOLDER//./\\.}\.moved/" "${pids[0]}" &&
        helper_moved "$what" "$PROGRESS")
      ok=$?
      echo "$out"
      if [ "$ok" = 0 ]; then
        nheld=$((nheld + 1))
      else
        failed+=("$(grep -v ': held ' <<<"$out" | head -1)")
      fi
      caught+=("$i|$ok|$STEALER|${pids[*]}|$SIBLING|$PROGRESS|$what")
      put_back
    done
    flood go
    sleep "$KEEP_SECS"
    for c in "${caught[@]}"; do
      IFS='|' read -r i ok pid pair sibling progress what <<<"$c"
      if [ "$ok" = 0 ]; then
        # shellcheck disable=SC2086
        if out=$(kept "$what, $KEEP_SECS s on" "$pid" "$progress" && recorded_together "$what" $pair); then
          nkept=$((nkept + 1))
          kept_by[i]=$((${kept_by[i]:-0} + 1))
          echo "$what: both still held $KEEP_SECS s on, both recorded under the opener's alert"
        else
          echo "$out"
          failed+=("$(head -1 <<<"$out")")
        fi
      fi
      # shellcheck disable=SC2086
      end_caught "$what" $pair
      kill -KILL "$sibling" 2>/dev/null
    done
    [ "$(e2e_received)" = "$sent" ] || e2e_fail "$name: the server received $(($(e2e_received) - sent)) bytes"
  done
  local total=$((${#variants[@]} * runs))
  echo "$name ($(sed "s|^$HOME_DIR/|~/|" <<<"$HELPER_FOLDER")): $nheld of $total runs held together by the first" \
    "decoy open, $nkept of $total still held $KEEP_SECS s on and recorded" \
    "($(for i in "${!variants[@]}"; do printf '%s: %d; ' "${variants[$i]##*|}" "${kept_by[i]:-0}"; done |
      sed 's/; $//'))"
  [ "$nkept" = "$total" ] ||
    e2e_fail "$name: $((total - nkept)) run(s) not held and kept:$(printf '\n  %s' "${failed[@]}")"
}
HELPER_VARIANTS=(
  "0|flood|at once, through the flood"
  "10|flood|10 ms later, through the flood"
  "0|quiet|at once, without the flood"
)
move_rounds "stealer whose helper moved the decoy" reading --helper-rename "${E2E_HELPER_RUNS:-1}" stealer \
  "${HELPER_VARIANTS[@]}"
CHILD_VARIANTS=(
  "0|flood|at once, through the flood"
  "5|flood|5 ms later, through the flood"
  "10|flood|10 ms later, through the flood"
  "20|flood|20 ms later, through the flood"
  "0|quiet|at once, without the flood"
)
move_rounds "stealer that moved the decoy" "its child reading" --rename-then-child "${E2E_RENAME_RUNS:-1}" \
  helper "${CHILD_VARIANTS[@]}"

# The renaming stealer waits once it has moved the folders: the service's
# periodic check (asked for here rather than waited for) runs over the
# decoys it no longer finds in place before it reads.
health_checked() {
  local before
  before=$(jq -r .heartbeat "$DATA/state.json")
  kill -USR1 "$(cat "$DATA/watching")" &&
    e2e_eventually 30 '[ "$(jq -r .heartbeat "$DATA/state.json")" != "$before" ]'
}
GO_FIRST=health_checked
steal_around "renaming stealer" "\.moved/" /usr/bin/python3 "$DL/sync.py" --rename --pause || e2e_fail "$WHY"
GO_FIRST=""
echo "renaming stealer: still held $KEEP_SECS s on; it had moved $(grep -cs . "$PROGRESS.staged") decoy folders" \
  "first ($(cut -f2 "$PROGRESS.staged" 2>/dev/null | sed "s|^$HOME_DIR/|~/|" | head -3 | paste -sd' ') ...)"
[ "$(e2e_received)" = 0 ] || e2e_fail "the server received $(e2e_received) bytes"
echo "8 passed, 0 failed"
exit 0
