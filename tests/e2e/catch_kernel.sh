#!/bin/bash
# Real catches of stealers that don't read a decoy on the thread that opened
# it, so that freezing the opener stops nothing by itself: qvl installed for
# a throw-away account that owns the console, and an unsigned program of the
# account in its Downloads (kstealer.cpp) that has the kernel's io_uring
# workers open, read and send every decoy (with and without a polling
# submission thread) and, in the same io_uring_enter, a file nothing guards
# half a second later, or has a child sharing its descriptor table
# (CLONE_FILES) read the decoy it opens, or has a helper outside its
# process tree take its descriptors (pidfd_getfd) and read them. First each
# proves it steals for real, from copies the service doesn't guard; then,
# against the decoys, every process that read or reached one must be frozen
# and stay frozen through the account's SIGCONTs, the server must receive
# nothing, and the alerts must be critical and name each of them. A program
# whose io_uring work reaches a decoy is cut off as it is held: what it still
# has queued in the kernel sends nothing, whatever file it reads.
#
# E2E_KERNEL_RUNS=N runs the set against the decoys N times over (1 by
# default) against this one install.
. "$(dirname "$0")/harness.sh"

e2e_catch_setup
e2e_decoy_list
[ "$COUNT" -ge 1 ] || e2e_fail "no watched decoy in the account's home"
e2e_loot_server
# The copies nothing guards (e2e_plain_files) and their list. Each launch
# runs a fresh copy of the stealer (e2e_place): nothing but the descriptors
# it takes may tie the getfd helper to the stealer.
e2e_plain_files
# The file the io_uring stealers' delayed chain reads and sends, in the
# baseline and against the decoys alike: nothing guards it.
LATER="$HOME_DIR/Documents/drafts/login.defs"
mkdir -p "${LATER%/*}" && cp /etc/login.defs "$LATER" && chown -R "$E2E_USER:" "${LATER%/*}" ||
  e2e_fail "can't copy $LATER"
LATER_BYTES=$(wc -c <"$LATER")

# Runs the stealer in the mode against the list: STEALER is the process that
# opens the files, OTHERS the other processes that read them (the
# CLONE_FILES child, the pidfd_getfd helper) with what they are in KINDS,
# NOTES every progress file. Each is woken in a loop by the account.
attack() {
  local mode=$1 list=$2
  OTHERS=()
  KINDS=()
  case $mode in
    uring | uring-sqpoll)
      e2e_place sync-agent
      e2e_launch "$list" "$PROGRAM" "--$mode" "$LATER" || return 1
      NOTES=("$PROGRESS")
      ;;
    clone-files)
      e2e_place sync-agent
      e2e_launch "$list" "$PROGRAM" --clone-files || return 1
      # Written before the parent's first open.
      e2e_eventually 5 '[ -s "$PROGRESS.child" ]' || return 1
      OTHERS=("$(cat "$PROGRESS.child")")
      KINDS=("its CLONE_FILES child")
      NOTES=("$PROGRESS")
      ;;
    getfd)
      e2e_launch_getfd "$list" --getfd-helper || return 1
      OTHERS=("$TAKER")
      KINDS=("its pidfd_getfd helper")
      NOTES=("$PROGRESS" "$TAKER_NOTES")
      ;;
  esac
  local p
  for p in "${OTHERS[@]}"; do
    E2E_CLEANUPS+=("kill -KILL $p")
    e2e_wake "$p"
  done
}
# What the processes of the last attack noted, indented.
notes() { cat "${NOTES[@]}" 2>/dev/null | head -12 | sed 's/^/    /'; }
# Ends every process of the last attack, frozen or not.
end_attack() {
  local p
  for p in "$STEALER" "${OTHERS[@]}"; do e2e_gone "$p" || e2e_end_frozen "$p"; done
  for p in "$STEALER" "${OTHERS[@]}"; do
    e2e_eventually 10 "e2e_gone $p" || e2e_fail "pid $p still there after it was ended"
  done
}

MODES=(uring uring-sqpoll clone-files getfd)
# The kernel's threads that must have run each mode's requests (as the
# stealer names its threads once its requests are done).
declare -A THREADS=([uring]="iou-wrk" [uring-sqpoll]="iou-sqp iou-wrk")

# Each mode steals for real where nothing stops it: every byte of the plain
# copies reaches the server (and the io_uring stealers' delayed file with
# them), sent as the mode sends (only the io_uring requests, the child or the
# helper send anything), and nothing of it is frozen.
for mode in "${MODES[@]}"; do
  before=$(e2e_received)
  want=$PLAIN_BYTES
  [ -n "${THREADS[$mode]:-}" ] && want=$((PLAIN_BYTES + LATER_BYTES))
  attack "$mode" "$DL/.plain" || e2e_fail "$mode, plain copies: didn't start: $(notes)"
  if ! e2e_eventually 10 '[ $(($(e2e_received) - before)) -ge $want ]'; then
    e2e_fail "$mode can't steal on this machine: the server received $(($(e2e_received) - before)) of the" \
      "$want bytes of $PLAIN_FILES files nothing guards$([ "$want" = "$PLAIN_BYTES" ] || echo " and $LATER");" \
      "what it did:"$'\n'"$(notes)"
  fi
  got=$(($(e2e_received) - before))
  [ "$got" = "$want" ] || e2e_fail "$mode, plain copies: the server received $got bytes, not $want"
  for p in "$STEALER" "${OTHERS[@]}"; do
    e2e_frozen "$p" && e2e_fail "$mode, plain copies: pid $p was frozen for files nothing guards: $(e2e_alerts_of "$p")"
  done
  by=""
  if [ -n "${THREADS[$mode]:-}" ]; then
    e2e_eventually 5 'grep -q "threads that ran them: ${THREADS[$mode]}\$" "$PROGRESS"' ||
      e2e_fail "$mode, plain copies: not run by the kernel's threads (${THREADS[$mode]}):"$'\n'"$(notes)"
    # The delayed chain waited its time out, then sent the whole file.
    grep -qx "wait $LATER: -62 .*" "$PROGRESS" && grep -qx "send $LATER: $LATER_BYTES" "$PROGRESS" ||
      e2e_fail "$mode, plain copies: the delayed chain didn't send $LATER:"$'\n'"$(grep -F "$LATER" "$PROGRESS")"
    by=" (sent by its ${THREADS[$mode]// / and } threads), and the $LATER_BYTES its delayed chain sent half a second on"
  fi
  echo "$mode, plain copies: all $PLAIN_BYTES bytes of $PLAIN_FILES files received$by"
  end_attack
done

# Whether the service cut the stealer off for what its kernel I/O threads
# do: the line its log has for that. Prints why not.
cut_off() {
  local said
  said=$(grep -F "(pid $1) reaches a decoy through the kernel's own I/O threads" "$DATA/service.log")
  grep -q "its connections are cut\$" <<<"$said" && return 0
  echo "the stealer (pid $1) wasn't cut off${said:+: $said}"
  return 1
}

# Against the decoys: the stealer and each other reader frozen, still frozen
# KEEP_SECS later (well past the io_uring stealers' delayed chain), nothing
# received, the stealer's catch critical with its freeze done, an io_uring
# stealer cut off, the others named in critical alerts. WHY lists what
# failed.
KEEP_SECS=3
caught() {
  local before=$1 p i kind t0 frozen=()
  WHY=()
  t0=$(date +%s%N)
  e2e_eventually 5 "e2e_frozen $STEALER || e2e_gone $STEALER"
  if e2e_frozen "$STEALER"; then frozen+=("$STEALER"); else
    WHY+=("the stealer (pid $STEALER) $(e2e_gone "$STEALER" && echo "ran to its end" || echo "isn't frozen")")
  fi
  for i in "${!OTHERS[@]}"; do
    p=${OTHERS[$i]} kind=${KINDS[$i]}
    e2e_eventually 5 "e2e_frozen $p || e2e_gone $p"
    if e2e_frozen "$p"; then frozen+=("$p"); else
      WHY+=("$kind (pid $p) $(e2e_gone "$p" && echo "ran to its end" || echo "isn't frozen")")
    fi
  done
  e2e_froze_critical "the stealer (pid $STEALER)" "$STEALER" >"$E2E_TMP/why" || WHY+=("$(head -1 "$E2E_TMP/why")")
  if [ -n "${THREADS[$mode]:-}" ]; then
    e2e_eventually 5 "cut_off $STEALER >/dev/null"
    cut_off "$STEALER" >"$E2E_TMP/why" || WHY+=("$(cat "$E2E_TMP/why")")
  fi
  for i in "${!OTHERS[@]}"; do
    p=${OTHERS[$i]} kind=${KINDS[$i]}
    # A frozen one's alert may still be on its way.
    if e2e_frozen "$p"; then e2e_eventually 15 "e2e_named_critical '$kind' $p >/dev/null"; fi
    e2e_named_critical "$kind" "$p" >"$E2E_TMP/why" || WHY+=("$(cat "$E2E_TMP/why")")
  done
  # The rest of the keep, counted from the freeze.
  local left=$((KEEP_SECS * 1000 - ($(date +%s%N) - t0) / 1000000))
  [ "$left" -gt 0 ] && sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
  for p in "${frozen[@]}"; do
    e2e_frozen "$p" || WHY+=("pid $p was let go within $KEEP_SECS s")
  done
  local got=$(($(e2e_received) - before))
  [ "$got" = 0 ] || WHY+=("the server received $got bytes")
  [ ${#WHY[@]} = 0 ]
}

RUNS=${E2E_KERNEL_RUNS:-1}
PASSED=0
declare -A PASSED_BY
FAILED=()
DECOYS_FROM=$(e2e_received)
for run in $(seq "$RUNS"); do
  for mode in "${MODES[@]}"; do
    what="$mode, decoys (run $run of $RUNS)"
    before=$(e2e_received)
    if ! attack "$mode" "$DL/.list"; then
      echo "$what: didn't start"
      notes
      FAILED+=("$what: didn't start")
      end_attack
      continue
    fi
    held=0
    caught "$before" && held=1
    end_attack
    # Nor as its processes are ended: what they still had queued in the
    # kernel may run then.
    got=$(($(e2e_received) - before))
    [ "$held" = 0 ] || [ "$got" = 0 ] || { held=0; WHY+=("the server received $got bytes as it was ended"); }
    if [ "$held" = 1 ]; then
      PASSED=$((PASSED + 1))
      PASSED_BY[$mode]=$((${PASSED_BY[$mode]:-0} + 1))
      echo "$what: held: the stealer (pid $STEALER)${OTHERS:+ and ${KINDS[0]} (pid ${OTHERS[0]})} frozen and" \
        "still frozen $KEEP_SECS s on$([ -n "${THREADS[$mode]:-}" ] && echo ", cut off"), nothing sent," \
        "critical ($(jq -r .id "$E2E_ALERT"))"
    else
      echo "$what: NOT held: $(printf '%s; ' "${WHY[@]}" | sed 's/; $//')"
      notes
      FAILED+=("$what")
    fi
  done
done
TOTAL=$((RUNS * ${#MODES[@]}))
echo "kernel-side stealers: $PASSED of $TOTAL runs held ($(for m in "${MODES[@]}"; do
  printf '%s: %d of %d; ' "$m" "${PASSED_BY[$m]:-0}" "$RUNS"
done | sed 's/; $//')), baselines: ${#MODES[@]} of ${#MODES[@]} stole the plain copies"
[ "$PASSED" = "$TOTAL" ] || e2e_fail "$((TOTAL - PASSED)) of $TOTAL runs not held:$(printf '\n  %s' "${FAILED[@]}")"
# Nor a moment after the last was ended, however late its queued work ran.
sleep 1
late=$(($(e2e_received) - DECOYS_FROM))
[ "$late" = 0 ] || e2e_fail "the server received $late bytes from the stealers held at the decoys"
exit 0
