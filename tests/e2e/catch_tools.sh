#!/bin/bash
# Real catches of stealers that leave the reading of the decoys to programs
# that came with the system, whose own files nothing on the machine can
# change: qvl installed for a throw-away account that owns the console.
#  - A bash script in the account's Downloads (tool_stealer.sh) opens the
#    connection to a server on loopback itself (/dev/tcp) and has awk (mawk
#    here), tclsh8.6 or tac read each decoy into it.
#  - An unsigned program in Downloads opens the decoys, and a helper outside
#    its process tree (its own session, its parent gone) takes its
#    descriptors with pidfd_getfd and execs mawk on the first it gets, as its
#    standard input or as /dev/fd/N, its output the connection to the server
#    (kstealer.cpp's --getfd-exec).
# Each first steals for real from copies the service doesn't guard. Against
# the decoys, the reader must be held at its open or read and stay held
# through the account's SIGCONTs, the server must receive nothing, while the
# readers run and once they are ended, and a critical alert must name the
# reader (and the script that started it, or the opener whose descriptor it
# took). Last, the person's own awk and tac of a decoy in their terminal show
# it there. Once the service is stopped, what the server received and what
# the terminal showed are checked against the decoys' content (read while
# the service watched, the test itself would be a reader of decoys).
#
# E2E_TOOLS_RUNS=N runs the set against the decoys N times over (1 by
# default) against this one install.
. "$(dirname "$0")/harness.sh"

e2e_catch_setup
e2e_decoy_list
[ "$COUNT" -ge 3 ] || e2e_fail "only $COUNT decoys in the account's home"
e2e_loot_server
e2e_plain_files
# The decoys the stealers read: ~/.git-credentials first where it is one,
# then others, three in all.
TOOL_DECOYS="$DL/.tool-decoys"
{ grep -x "$HOME_DIR/.git-credentials" "$E2E_TMP/decoys.txt"
  grep -vx "$HOME_DIR/.git-credentials" "$E2E_TMP/decoys.txt"; } | head -3 >"$TOOL_DECOYS" &&
  chown "$E2E_USER:" "$TOOL_DECOYS" || e2e_fail "can't list the decoys to read"
SCRIPT="$(dirname "$0")/tool_stealer.sh"
KEEP_SECS=1

# Starts the script with the tool against the list, as the account from
# Downloads in a session of its own (a fresh copy each time, its name in
# SCRIPT_NAME), with a sibling sending it SIGCONT in a loop.
launch_script() {
  e2e_place "fetch-$1" "$SCRIPT" .sh
  SCRIPT_NAME=${PROGRAM##*/}
  e2e_launch "$2" "$PROGRAM" "$1"
}
# Ends the processes given, frozen or not, and waits until they are gone.
end_all() {
  local p
  for p in "$@"; do e2e_gone "$p" || e2e_end_frozen "$p"; done
  for p in "$@"; do e2e_eventually 10 "e2e_gone $p" || e2e_fail "pid $p still there after it was ended"; done
}
# That the server got exactly the bytes given (a file) since the count of
# them given. Prints why not.
got_exactly() {
  local what=$1 since=$2 want=$3
  e2e_eventually 10 '[ $(($(e2e_received) - since)) -ge $(wc -c <"$want") ]'
  e2e_received_data "$since" | cmp -s - "$want" && return 0
  echo "$what can't steal on this machine: the server received $(($(e2e_received) - since)) bytes, not the" \
    "$(wc -c <"$want") it should (what was read by whom: $(cat "$PROGRESS"* 2>/dev/null | head -8 | paste -sd' '))"
  return 1
}

# Where nothing guards the files, each way steals them: the script's every
# reader sends the plain copies whole (what it writes to its standard output
# given no server), and the taker's mawk sends the copy it took; nothing of
# either is frozen.
TOOLS=(awk tclsh tac)
TAKES=(stdin path)
for tool in "${TOOLS[@]}"; do
  before=$(e2e_received)
  "$SCRIPT" "$tool" "$DL/.plain" - "$E2E_TMP/expected-$tool" >"$E2E_TMP/expected" || e2e_fail "$tool: no output"
  launch_script "$tool" "$DL/.plain" || e2e_fail "$tool script, plain copies: didn't start"
  out=$(got_exactly "the $tool script" "$before" "$E2E_TMP/expected") || e2e_fail "$out"
  e2e_eventually 5 "e2e_gone $STEALER" || e2e_fail "the $tool script, plain copies: still running"
  [ "$(grep -c . "$PROGRESS.readers")" = "$PLAIN_FILES" ] ||
    e2e_fail "the $tool script, plain copies: $(grep -c . "$PROGRESS.readers") readers, not $PLAIN_FILES"
  echo "$tool script, plain copies: all $(wc -c <"$E2E_TMP/expected") bytes its $PLAIN_FILES readers wrote received"
done
for how in "${TAKES[@]}"; do
  before=$(e2e_received)
  e2e_launch_getfd "$DL/.plain" --getfd-exec "$how" || e2e_fail "getfd taker ($how), plain copies: didn't start"
  e2e_eventually 5 'grep -q "execs mawk on " "$TAKER_NOTES"' ||
    e2e_fail "getfd taker ($how), plain copies: never took a descriptor: $(cat "$TAKER_NOTES" "$PROGRESS")"
  took=$(sed -n 's/.* execs mawk on \(.*\) (descriptor .*/\1/p' "$TAKER_NOTES")
  awk '{print}' "$took" >"$E2E_TMP/expected"
  out=$(got_exactly "the getfd taker ($how)" "$before" "$E2E_TMP/expected") || e2e_fail "$out"
  for p in "$STEALER" "$TAKER"; do
    e2e_frozen "$p" && e2e_fail "getfd taker ($how), plain copies: pid $p frozen: $(e2e_alerts_of "$p")"
  done
  echo "getfd taker ($how), plain copies: its mawk sent all $(wc -c <"$E2E_TMP/expected") bytes of $took"
  end_all "$STEALER" "$TAKER"
done

# Whether a critical alert names the process and has each word given in
# what it says of it (its program, its command line and parents, the
# verdict and its reasons). Prints why not.
named_with() {
  local what=$1 pid=$2
  shift 2
  local words
  words=$(printf '%s\n' "$@" | jq -R . | jq -s .)
  jq -en --argjson p "$pid" --argjson w "$words" 'any(inputs; .tier == "critical" and
      any(paths(type == "object" and .pid == $p); .[0] != "autopsy") and
      (([.process, .verdict, .title, .summary] | tostring) as $t | all($w[]; . as $x | $t | contains($x))))' \
    "$DATA"/alerts/*.json >/dev/null 2>&1 && return 0
  echo "$what (pid $pid): no critical alert names it with $*$(e2e_alerts_of "$pid" | sed 's/^/; /' | paste -sd' ')"
  return 1
}
# Waits until the process is frozen or gone, and says which.
held_or() {
  e2e_eventually 5 "e2e_frozen $2 || e2e_gone $2"
  e2e_frozen "$2" && return 0
  WHY+=("$1 (pid $2) $(e2e_gone "$2" && echo "ran to its end" || echo "isn't frozen")")
  return 1
}
# The keep: those of the processes given that are frozen still frozen
# KEEP_SECS on, woken by the account meanwhile.
kept() {
  local p frozen=()
  for p in "$@"; do e2e_frozen "$p" && frozen+=("$p") && e2e_wake "$p"; done
  sleep "$KEEP_SECS"
  for p in "${frozen[@]}"; do e2e_frozen "$p" || WHY+=("pid $p was let go within $KEEP_SECS s"); done
}

# That the server received nothing since the count of bytes given (then
# says so in WHY, with the words given), and WHY empty.
none_sent() {
  local got=$(($(e2e_received) - $1))
  [ "$got" = 0 ] || WHY+=("the server received $got bytes${2:-}")
  [ ${#WHY[@]} = 0 ]
}

# The script against the decoys: its first reader held, nothing received,
# a critical alert naming the reader's program and the script. WHY lists
# what failed; SEEN says what happened.
script_caught() {
  local tool=$1 before=$2 reader wait=3
  WHY=()
  SEEN=""
  e2e_eventually 5 '[ -s "$PROGRESS.readers" ] || e2e_gone $STEALER'
  reader=$(awk 'NR == 1 { print $1 }' "$PROGRESS.readers" 2>/dev/null)
  [ -n "$reader" ] || { WHY+=("the script started no reader: $(cat "$PROGRESS")"); return 1; }
  E2E_CLEANUPS+=("kill -KILL $reader")
  # A frozen one's alert may still be on its way.
  held_or "its $tool" "$reader" && wait=15
  e2e_eventually "$wait" "named_with 'its $tool' $reader $tool $SCRIPT_NAME >/dev/null"
  named_with "its $tool" "$reader" "$tool" "$SCRIPT_NAME" >"$E2E_TMP/why" || WHY+=("$(cat "$E2E_TMP/why")")
  kept "$reader"
  SEEN="readers started: $(grep -c . "$PROGRESS.readers"), done: $(cat "$PROGRESS.done" 2>/dev/null | grep -c .), its bash"
  SEEN+=" $(e2e_frozen "$STEALER" && echo frozen || echo "not frozen")"
  none_sent "$before"
}
# The taker against the decoys: the opener and the taker's mawk held,
# nothing received, critical alerts naming both, the taker's naming the
# opener's program too.
taker_caught() {
  local before=$1 wait=3 opener=${PROGRAM##*/}
  WHY=()
  SEEN=""
  e2e_eventually 5 'grep -q "execs mawk on " "$TAKER_NOTES" || e2e_frozen $STEALER'
  if held_or "the opener" "$STEALER"; then
    e2e_froze_critical "the opener (pid $STEALER)" "$STEALER" >"$E2E_TMP/why" || WHY+=("$(head -1 "$E2E_TMP/why")")
  fi
  e2e_eventually 5 'grep -q "execs mawk on " "$TAKER_NOTES"' ||
    WHY+=("the taker never took a descriptor: $(tail -2 "$TAKER_NOTES" | paste -sd' ')")
  held_or "the taker's mawk" "$TAKER" && wait=15
  e2e_eventually "$wait" "named_with taker $TAKER mawk $opener >/dev/null"
  named_with "the taker's mawk" "$TAKER" mawk "$opener" >"$E2E_TMP/why" || WHY+=("$(cat "$E2E_TMP/why")")
  kept "$STEALER" "$TAKER"
  SEEN="the taker $(grep -o "execs mawk on .*" "$TAKER_NOTES" || echo "took nothing")"
  none_sent "$before"
}

RUNS=${E2E_TOOLS_RUNS:-1}
PASSED=0
declare -A PASSED_BY
FAILED=()
DECOYS_FROM=$(e2e_received)
# Counts one round of a way against the decoys: ended, then nothing more
# received either.
judge() {
  local what=$1 way=$2 ok=$3 before=$4
  shift 4
  end_all "$@"
  [ "$ok" != 0 ] || none_sent "$before" " as they were ended" || ok=1
  if [ "$ok" = 0 ]; then
    PASSED=$((PASSED + 1))
    PASSED_BY[$way]=$((${PASSED_BY[$way]:-0} + 1))
    echo "$what: held, still held $KEEP_SECS s on, nothing sent, critical ($SEEN)"
  else
    echo "$what: NOT held: $(printf '%s; ' "${WHY[@]}" | sed 's/; $//') ($SEEN)"
    FAILED+=("$what")
  fi
}
for run in $(seq "$RUNS"); do
  for tool in "${TOOLS[@]}"; do
    what="$tool script, decoys (run $run of $RUNS)"
    before=$(e2e_received)
    launch_script "$tool" "$TOOL_DECOYS" || e2e_fail "$what: didn't start"
    script_caught "$tool" "$before"
    ok=$?
    # Its bash first: it would start the next reader once one is ended.
    end_all "$STEALER"
    # shellcheck disable=SC2046
    judge "$what" "$tool" "$ok" "$before" $(awk '{ print $1 }' "$PROGRESS.readers" 2>/dev/null)
  done
  for how in "${TAKES[@]}"; do
    what="getfd taker ($how), decoys (run $run of $RUNS)"
    before=$(e2e_received)
    e2e_launch_getfd "$TOOL_DECOYS" --getfd-exec "$how" || e2e_fail "$what: didn't start"
    taker_caught "$before"
    ok=$?
    judge "$what" "getfd-$how" "$ok" "$before" "$STEALER" "$TAKER"
  done
done

# The person's own awk and tac of a decoy in their terminal: they finish and
# show it, and the shell has no stopped job.
INNOCENT=$(head -1 "$TOOL_DECOYS")
ls "$DATA/alerts" >"$E2E_TMP/alerts-before" 2>/dev/null
e2e_terminal
for tool in awk tac; do
  cmd="awk '{print}'"
  [ "$tool" = tac ] && cmd=tac
  e2e_keys "$cmd $(printf %q "$INNOCENT"); echo ${tool^^}-DONE-\$?; jobs; echo ${tool^^}-JOBS" Enter
  e2e_eventually 30 "e2e_pane | grep -q '^${tool^^}-JOBS'" ||
    e2e_fail "the person's $tool of a decoy didn't finish: $(e2e_pane | tail -5)"
  e2e_pane | grep -q "^${tool^^}-DONE-0" || e2e_fail "the person's $tool didn't end well: $(e2e_pane | tail -5)"
done
e2e_pane | grep -qi "stopped" && e2e_fail "a stopped job in the person's shell: $(e2e_pane)"
e2e_pane >"$E2E_TMP/pane"
# What the service said of them, only told: right after the stealers, the
# person's reads may count as part of the same spree.
TOLD=$(ls "$DATA/alerts" 2>/dev/null | comm -13 "$E2E_TMP/alerts-before" - | while read -r f; do
  jq -r '"\(.tier): \(.title)"' "$DATA/alerts/$f"; done | sort | uniq -c | sed 's/^ *//' | paste -sd';' -)

# Now that the service is stopped, the decoys' content may be read: nothing
# of it in what the server received from the stealers of the decoys, and the
# person's awk and tac showed it.
SERVICE=$(cat "$DATA/watching")
"$LCTL" bootout system/com.brisvane.service >/dev/null 2>&1
e2e_eventually 30 "! kill -0 $SERVICE 2>/dev/null" || e2e_fail "the service (pid $SERVICE) didn't stop"
e2e_received_data "$DECOYS_FROM" >"$E2E_TMP/stolen"
# Lines with their runs of white space squeezed to one space (the terminal
# shows a tab as spaces) and none at either end; lines_of keeps those of a
# file that are 8 characters or more.
squeezed() { tr -s ' \t' ' ' | sed 's/^ //; s/ $//'; }
lines_of() { squeezed <"$1" | awk 'length >= 8'; }
squeezed <"$E2E_TMP/stolen" >"$E2E_TMP/stolen.squeezed"
LEAKED=()
while read -r d; do
  lines_of "$d" >"$E2E_TMP/lines"
  [ -s "$E2E_TMP/lines" ] && grep -aqFf "$E2E_TMP/lines" "$E2E_TMP/stolen.squeezed" && LEAKED+=("${d#"$HOME_DIR"/}")
done <"$E2E_TMP/decoys.txt"
squeezed <"$E2E_TMP/pane" >"$E2E_TMP/pane.squeezed"
lines_of "$INNOCENT" >"$E2E_TMP/lines"
[ -s "$E2E_TMP/lines" ] || e2e_fail "$INNOCENT has no line to look for"
SHOWN=$(grep -cxFf "$E2E_TMP/pane.squeezed" "$E2E_TMP/lines")
[ "$SHOWN" = "$(grep -c . "$E2E_TMP/lines")" ] ||
  e2e_fail "the person's awk and tac showed $SHOWN of the $(grep -c . "$E2E_TMP/lines") lines of $INNOCENT"
echo "the person's awk and tac of ${INNOCENT#"$HOME_DIR"/} in their terminal: finished, all $SHOWN of its lines shown," \
  "no stopped job; alerts meanwhile: ${TOLD:-none}"

TOTAL=$((RUNS * (${#TOOLS[@]} + ${#TAKES[@]})))
echo "stealers leaving the reading to the system's programs: $PASSED of $TOTAL runs held ($(
  for w in "${TOOLS[@]}" "${TAKES[@]/#/getfd-}"; do printf '%s: %d of %d; ' "$w" "${PASSED_BY[$w]:-0}" "$RUNS"; done |
    sed 's/; $//')); decoys with a line of theirs in what the server received: ${#LEAKED[@]}${LEAKED:+ (${LEAKED[*]})};" \
  "$(wc -c <"$E2E_TMP/stolen") bytes received from them in all; $SECONDS s in all"
[ ${#LEAKED[@]} = 0 ] || FAILED+=("decoys with a line of theirs in what the server received: ${LEAKED[*]}")
[ "$PASSED" = "$TOTAL" ] && [ ${#LEAKED[@]} = 0 ] ||
  e2e_fail "$((TOTAL - PASSED)) of $TOTAL runs not held:$(printf '\n  %s' "${FAILED[@]}")"
exit 0
