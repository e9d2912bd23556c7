# The shared set-up of the whole-program tests, sourced by each of them:
# root only; a private mount namespace with empty folders over the fixed
# macOS paths and the stand-ins' state, the built stand-ins where the system
# looks for them, a throw-away account, and a clean-up that always runs.
#
#   . harness.sh <build dir>      (re-runs the test inside the namespace)
#   e2e_account                   makes $E2E_USER, removed at the end
#   e2e_private_etc               /etc as a copy-on-write layer of the test's
#                                 own (for tests that change files there)
#   e2e_eventually <secs> '<cmd>' evaluates the command every 0.1 s until it
#                                 holds
#   e2e_reachable <program>       prints the path of a copy of the program that
#                                 any account can run (the build may sit in a
#                                 folder only root may enter)

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
if [ -z "$QVL_E2E_INSIDE" ]; then
  export QVL_E2E_INSIDE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
# The control-group hierarchies the freezer may use: every unified one and
# the v1 freezer's ("<mount point> <type> <super options>" each).
e2e_hierarchies() {
  awk '{ for (i = 7; i <= NF && $i != "-"; i++); t = $(i + 1)
         if (t == "cgroup2" || (t == "cgroup" && $(i + 3) ~ /(^|,)freezer(,|$)/)) print $5, t, $(i + 3) }' \
    /proc/self/mountinfo
}
# Ends every process in the given groups and takes the groups away.
e2e_end_groups() {
  local g p i
  for g in "$@"; do
    # A frozen member takes no kill until it thaws (the v1 freezer).
    find "$g" -name freezer.state -exec sh -c 'echo THAWED >"$1"' _ {} \; 2>/dev/null
    for p in $(cat "$g"/cgroup.procs $(find "$g" -mindepth 2 -name cgroup.procs) 2>/dev/null); do kill -KILL "$p"; done
  done 2>/dev/null
  for g in "$@"; do
    for i in $(seq 50); do
      find "$g" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null
      rmdir "$g" 2>/dev/null && break
      sleep 0.1
    done
  done
}
# A control group of the test's own in each hierarchy, made the root of a
# control-group namespace: the installed service's frozen group ("qvl.frozen",
# not a setting anyone can change) is then the test's own, never the
# machine's nor another test's (a service that starts lets go of every member
# it has no record of). The groups are taken away when the test ends.
if [ "$QVL_E2E_INSIDE" = 1 ]; then
  export QVL_E2E_INSIDE=2 E2E_CGROUPS=""
  # A test stopped by its time limit had this waiting shell killed with it, so
  # what it started (an installed service watching every file, say) runs on in
  # its group: that ends now, before it can take this test's events.
  stale=()
  while read -r top _ _; do
    for g in "$top"/qvl.e2e-*; do
      [ -d "$g" ] && ! kill -0 "${g##*-}" 2>/dev/null && stale+=("$g")
    done
  done < <(e2e_hierarchies)
  [ ${#stale[@]} -gt 0 ] && e2e_end_groups "${stale[@]}"
  while read -r top _ _; do
    mkdir "$top/qvl.e2e-$$" && E2E_CGROUPS="$E2E_CGROUPS $top/qvl.e2e-$$"
  done < <(e2e_hierarchies)
  bash -c 'for g in $E2E_CGROUPS; do echo $$ >"$g/cgroup.procs" || exit 1; done; exec unshare --cgroup --mount --propagation private bash "$@"' \
    e2e "$0" "$@"
  rc=$?
  # What the test left running in its groups ends with it.
  # shellcheck disable=SC2086
  e2e_end_groups $E2E_CGROUPS
  exit $rc
fi
# Seen from inside, each hierarchy is mounted again at its own top.
while read -r top type opts; do
  umount -l "$top" && mount -t "$type" -o "$opts" "$type" "$top" || { echo "can't mount $top again"; exit 1; }
done < <(e2e_hierarchies)

set -u
E2E_BUILD=$(cd "$1" && pwd)
E2E_TMP=$(mktemp -d /tmp/qvl-e2e-XXXXXX)
E2E_PROCPS="$E2E_TMP/procps"
E2E_USER=""
E2E_CLEANUPS=()
e2e_cleanup() {
  local i
  for ((i = ${#E2E_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${E2E_CLEANUPS[$i]}" >/dev/null 2>&1; done
  # Whatever still runs as the account (a notice waiting for an answer) goes with it.
  [ -n "$E2E_USER" ] && { "$E2E_PROCPS/pkill" -KILL -u "$E2E_USER"; userdel -f "$E2E_USER"; } >/dev/null 2>&1
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

# Removes the folder and its parents up to `top`, the first one made.
e2e_unmake() {
  local p="$1"
  while rmdir "$p" 2>/dev/null && [ "$p" != "$2" ]; do p=$(dirname "$p"); done
}
# A folder missing on this machine is made as a mount point (mkdir is not
# private to the namespace) and taken away again at the end. The stand-ins
# for the packet filter and the DNS keys keep their state under /run.
for d in /Library /Applications /usr/local/libexec/qvl /var/lib/qvl /run/qvl-pf /run/qvl-scutil; do
  made=""
  p="$d"
  while [ ! -e "$p" ]; do
    made="$p"
    p=$(dirname "$p")
  done
  mkdir -p "$d" || { echo "can't make $d"; exit 1; }
  [ -n "$made" ] && E2E_CLEANUPS=("e2e_unmake $(printf %q "$d") $(printf %q "$made")" "${E2E_CLEANUPS[@]}")
  mount -t tmpfs -o mode=0755 tmpfs "$d" || { echo "can't cover $d"; exit 1; }
  E2E_CLEANUPS+=("umount -l $(printf %q "$d")")
done
# The uninstall ends the app by its name (pkill and pgrep -x qvl-app), on
# the whole machine: here only among the processes of this test's own mount
# namespace, so that a test never ends a person's open app, nor the app of a
# test running beside it. The harness's own look-ups use the tool as it is.
mkdir "$E2E_PROCPS" && cp /usr/bin/pgrep "$E2E_PROCPS/pgrep" && ln -s pgrep "$E2E_PROCPS/pkill" &&
  printf '#!/bin/sh\nexec %q/"${0##*/}" --ns %d --nslist mnt "$@"\n' "$E2E_PROCPS" $$ >"$E2E_TMP/procps-here" &&
  chmod 755 "$E2E_TMP/procps-here" && mount --bind "$E2E_TMP/procps-here" /usr/bin/pgrep ||
  { echo "can't keep pkill to the test's own processes"; exit 1; }
E2E_CLEANUPS+=("umount -l /usr/bin/pgrep")
for t in launchctl/launchctl eslogger/eslogger log/log codesign/codesign dseditgroup/dseditgroup; do
  [ -x "$E2E_BUILD/tools/$t" ] && cp "$E2E_BUILD/tools/$t" /usr/local/libexec/qvl/
done
mkdir -p /var/lib/qvl/eslogger && : >/var/lib/qvl/eslogger/full-disk-access
# Where systemd is the init system the launchctl stand-in would hand its jobs
# to it: hidden here, so that every job gets a keeper of the test's own.
if [ -d /run/systemd/system ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd || { echo "can't hide systemd"; exit 1; }
  E2E_CLEANUPS+=("umount -l /run/systemd")
fi
export QVL_LAUNCHD_DIR="$E2E_TMP/launchd"
# The frozen group, the test's own (see above): whatever it still holds at
# the end is let go.
E2E_FROZEN_GROUP=qvl.frozen
e2e_free_group() {
  local g p
  for g in /sys/fs/cgroup/unified/"$E2E_FROZEN_GROUP" /sys/fs/cgroup/"$E2E_FROZEN_GROUP" \
    /sys/fs/cgroup/freezer/"$E2E_FROZEN_GROUP"; do
    [ -d "$g" ] || continue
    for p in $(cat "$g/cgroup.procs" 2>/dev/null); do
      echo "$p" >"$(dirname "$g")/cgroup.procs"
      kill -CONT "$p"
    done
    rmdir "$g"
  done
}
E2E_CLEANUPS+=("e2e_free_group")
mkdir -p "$QVL_LAUNCHD_DIR"

e2e_account() {
  E2E_USER="qvle2e$$"
  userdel -f "$E2E_USER" >/dev/null 2>&1
  # A user ID that no account has and no process runs as: a check agent of an
  # earlier test's account may still be winding down under the ID useradd
  # would hand out next.
  local uid=$((30000 + $$ % 20000))
  while getent passwd "$uid" >/dev/null || "$E2E_PROCPS/pgrep" -U "$uid" >/dev/null; do uid=$((uid + 1)); done
  # Another program adding or removing an account holds the password file's
  # lock for a moment (useradd then says it can't update the file, exit 1):
  # tried again, a while at most.
  local tries=0 rc
  until useradd -M -N -u "$uid" -s /usr/sbin/nologin "$E2E_USER"; do
    rc=$?
    tries=$((tries + 1))
    if [ "$rc" != 1 ] || [ "$tries" -ge 50 ]; then echo "useradd failed"; exit 1; fi
    sleep 0.2
  done
}

# Covers each folder (given as <folder>:<mode>) with an empty tmpfs of that
# mode for the test, making it first (and taking it away at the end) when
# the machine has none.
e2e_cover() {
  local d dir
  for d in "$@"; do
    dir=${d%:*}
    if [ ! -d "$dir" ]; then
      mkdir -p "$dir"
      E2E_CLEANUPS=("rmdir $dir" "${E2E_CLEANUPS[@]}")
    fi
    mount -t tmpfs -o "mode=${d##*:}" tmpfs "$dir" || e2e_fail "can't cover $dir"
    E2E_CLEANUPS+=("umount -l $dir")
  done
}

e2e_private_etc() {
  mkdir -p "$E2E_TMP/etc-upper" "$E2E_TMP/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$E2E_TMP/etc-upper,workdir=$E2E_TMP/etc-work" /etc ||
    { echo "can't layer /etc"; exit 1; }
  E2E_CLEANUPS+=("umount -l /etc")
}

e2e_eventually() {
  local limit=$(($1 * 10))
  shift
  local i
  for ((i = 0; i < limit; i++)); do
    eval "$*" && return 0
    sleep 0.1
  done
  eval "$*"
}

e2e_reachable() {
  local dir="$E2E_TMP/reachable"
  mkdir -p "$dir" && chmod 755 "$E2E_TMP" "$dir" && cp "$1" "$dir/" && chmod 755 "$dir/$(basename "$1")" ||
    { echo "can't copy $1 where every account reaches it" >&2; return 1; }
  echo "$dir/$(basename "$1")"
}

# The set-up of a test that installs qvl for the account: /usr/local/bin and
# the stand-ins' folder empty for the install to fill, the notices' spool
# private to the test, the service booted out at the end, the account, and
# QVL, DATA, LCTL and HOME_DIR (the home, not made yet) set.
e2e_install_setup() {
  QVL="$E2E_BUILD/cmd/qvl/qvl"
  DATA="/Library/Application Support/Brisvane/Data"
  LCTL=/usr/local/libexec/qvl/launchctl
  mkdir -p /usr/local/bin && mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin || e2e_fail "can't cover /usr/local/bin"
  mount -t tmpfs -o mode=0755 tmpfs /usr/local/libexec/qvl
  e2e_cover /run/qvl-osascript:1733
  E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service" e2e_keep)
  e2e_account
  HOME_DIR="$E2E_TMP/home"
}

# The set-up of a real catch: e2e_install_setup's, the account's home
# (HOME_DIR) with its Downloads (DL), the account owning the console (it is
# the person at the screen), and qvl installed for it, its service watching.
# USER_ID and USER_GID are the account's; `asuser` runs a command as it.
e2e_catch_setup() {
  e2e_install_setup
  mkdir -p "$HOME_DIR/Library/Application Support" && chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" &&
    usermod -d "$HOME_DIR" "$E2E_USER" || e2e_fail "can't give the account its home"
  USER_ID=$(id -u "$E2E_USER")
  USER_GID=$(id -g "$E2E_USER")
  : >"$E2E_TMP/console" && chown "$E2E_USER" "$E2E_TMP/console"
  mount --bind "$E2E_TMP/console" /dev/console || e2e_fail "can't stand in for the console"
  E2E_CLEANUPS+=("umount -l /dev/console")
  local out
  out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
  e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"
  DL="$HOME_DIR/Downloads"
  mkdir -p "$DL" && chown "$E2E_USER:" "$DL" || e2e_fail "can't make $DL"
}
asuser() { setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups "$@"; }

# The decoys the service watches in the account's home, one path a line, in
# $E2E_TMP/decoys.txt and in a copy the account can read, $DL/.list; COUNT
# says how many.
e2e_decoy_list() {
  jq -r '[.. | objects | select(.audit == true) | .path] | unique | .[]' "$DATA/state.json" |
    grep "^$HOME_DIR/" >"$E2E_TMP/decoys.txt"
  cp "$E2E_TMP/decoys.txt" "$DL/.list" && chown "$E2E_USER:" "$DL/.list" || e2e_fail "can't give the account the list"
  COUNT=$(wc -l <"$E2E_TMP/decoys.txt")
}

# The stealers' server on loopback (loot_server.py; LOOT its pid, PORT its
# port). It lives as long as the test may: a stealer let go once it ended
# would find the port shut and send nothing, which would pass for a catch.
e2e_loot_server() {
  : >"$E2E_TMP/uploads.data"
  /usr/bin/python3 "$(dirname "$0")/loot_server.py" "$E2E_TMP/port" "$E2E_TMP/uploads" 3600 &
  LOOT=$!
  E2E_CLEANUPS+=("kill $LOOT")
  e2e_eventually 5 '[ -s "$E2E_TMP/port" ]' || e2e_fail "the loot server didn't start"
  PORT=$(cat "$E2E_TMP/port")
  : >"$E2E_TMP/uploads"
}
# The bytes the server received so far, all connections together.
e2e_received() { awk '{ s += $1 } END { print s + 0 }' "$E2E_TMP/uploads"; }
# The bytes themselves, from the given count of them on (all without one).
e2e_received_data() { tail -c +$((${1:-0} + 1)) "$E2E_TMP/uploads.data"; }

# Files of the account that nothing guards, copies of a few of the system's
# in a folder of the home the decoys don't lie in (PLAIN), listed one a line
# in $DL/.plain: what a stealer gets where nothing stops it. PLAIN_BYTES and
# PLAIN_FILES say how much.
e2e_plain_files() {
  PLAIN="$HOME_DIR/Documents/notes"
  mkdir -p "$PLAIN" && cp /etc/services /etc/protocols /etc/nsswitch.conf "$PLAIN/" && chown -R "$E2E_USER:" "$PLAIN" &&
    ls -d "$PLAIN"/* >"$DL/.plain" && chown "$E2E_USER:" "$DL/.plain" || e2e_fail "can't copy the plain files"
  PLAIN_BYTES=$(cat "$PLAIN"/* | wc -c)
  PLAIN_FILES=$(grep -c . "$DL/.plain")
}

# Places a fresh copy of the program (by default the kernel-side stealer,
# kstealer.cpp) in Downloads for the next launch, named after the given
# name: each run's program is new to the service, so that no run is caught
# or let through for what an earlier one did, and a helper's program is not
# the stealer's (a copy of the caught program at the same path is frozen
# with it for that alone). PROGRAM is its path.
e2e_place() {
  PROGRAM="$DL/$1-$E2E_STARTED${3:-}"
  cp "${2:-$E2E_BUILD/cmd/qvl/qvl_e2e_kstealer}" "$PROGRAM" && chown "$E2E_USER:" "$PROGRAM" &&
    chmod 755 "$PROGRAM" || e2e_fail "can't place $PROGRAM"
}

# Sends the process SIGCONT in a loop, as the account, while it lives.
e2e_wake() {
  asuser /bin/sh -c 'while kill -CONT "$0" 2>/dev/null; do :; done' "$1" </dev/null >/dev/null 2>&1 &
  disown $!
  E2E_CLEANUPS+=("kill -KILL $!")
}

# A stealer (a fresh copy of kstealer.cpp in --getfd-target mode) with a
# helper outside its process tree (the mode and its word given, started
# first) that takes its descriptors once the target is about to open the
# files of the list: STEALER is the target, TAKER the helper, TAKER_NOTES the
# helper's progress file (PROGRESS the target's).
#   e2e_launch_getfd <list> <helper mode>...
e2e_launch_getfd() {
  local list=$1
  shift
  e2e_place sync-helper
  e2e_launch "$list" "$PROGRAM" "$@" || return 1
  TAKER_NOTES=$PROGRESS
  e2e_eventually 5 '[ -s "$TAKER_NOTES.helper" ]' || return 1
  TAKER=$(cat "$TAKER_NOTES.helper")
  E2E_CLEANUPS+=("kill -KILL $TAKER")
  e2e_place sync-agent
  e2e_launch "$list" "$PROGRAM" --getfd-target || return 1
  # Named to the helper once the target is about to open the files.
  e2e_eventually 5 '[ -s "$PROGRESS" ]' || return 1
  echo "$STEALER" >"$TAKER_NOTES.target.tmp" && mv "$TAKER_NOTES.target.tmp" "$TAKER_NOTES.target"
}

# Whether a critical alert names the process: as its process or in another
# place of its own ("pid": N), or among those its freeze took ("(pid N)").
# The autopsy's list of files open in the program's folder, which shows a
# process holding one of them whatever it did, doesn't count. Prints why not.
# One jq over every alert: the check is waited for, so it stays quick however
# many alerts there are.
e2e_named_critical() {
  jq -en --argjson p "$2" 'any(inputs; .tier == "critical" and
      (any(paths(type == "object" and .pid == $p); .[0] != "autopsy") or
       any(.actions[]?; .action == "freeze" and ((.detail // "") | contains("(pid \($p))")))))' \
    "$DATA"/alerts/*.json >/dev/null 2>&1 && return 0
  echo "$1 (pid $2) is named in no critical alert$(e2e_alerts_of "$2" | sed 's/^/; /' | paste -sd' ')"
  return 1
}

# Starts a stealer the way each is run: by the account, from Downloads, in a
# session of its own, with a sibling started with it that sends it SIGCONT
# in a loop. After its own arguments it gets the list given first, the
# server's port and a progress file of its own; STEALER and PROGRESS are its
# pid and that file, SIBLING the sibling's pid. The sibling, the stealer's
# parent, is left to the system's reaper at once: nothing of this test is
# among the stealer's ancestors, where the service, finding a reader gone,
# would look for the process that started it and might freeze the test.
E2E_STARTED=0
e2e_launch() {
  local list=$1
  shift
  PROGRESS="$DL/.progress-$E2E_STARTED"
  E2E_STARTED=$((E2E_STARTED + 1))
  : >"$PROGRESS" && chown "$E2E_USER:" "$PROGRESS" || e2e_fail "can't make $PROGRESS"
  setsid -f setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups /bin/sh -c '
    echo $$ >"$0.sibling"
    "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$0.pid"
    while kill -CONT $! 2>/dev/null; do :; done' "$PROGRESS" "$@" "$list" "$PORT" "$PROGRESS" </dev/null >/dev/null 2>&1
  e2e_eventually 5 '[ -s "$PROGRESS.sibling" ]' || return 1
  SIBLING=$(cat "$PROGRESS.sibling")
  E2E_CLEANUPS+=("kill -KILL $SIBLING")
  e2e_eventually 5 '[ -s "$PROGRESS.pid" ]' || return 1
  STEALER=$(cat "$PROGRESS.pid")
  E2E_CLEANUPS+=("kill -KILL $STEALER")
}

# The alerts about the process (one line each: its file, tier, title and
# actions), and the first of them that tells of freezing it (the one of its
# catch: an alert of something it did before, say a decoy moved, may come
# first).
e2e_alert_files() { grep -lE "\"pid\": $1([^0-9]|\$)" "$DATA"/alerts/*.json 2>/dev/null; }
e2e_alerts_of() {
  e2e_alert_files "$1" | while read -r f; do
    echo "$f: $(jq -r '[.tier, .title, ([.actions[]? | "\(.action)=\(.ok)"] | join(","))] | join(" | ")' "$f")"
  done
}
e2e_freezing_alert() {
  e2e_alert_files "$1" | while read -r f; do
    jq -e 'any(.actions[]?; .action == "freeze")' "$f" >/dev/null && { echo "$f"; break; }
  done
}
# That an alert froze the process (waited for, 15 s at most), critical, its
# freeze done: E2E_ALERT is its file. Prints why not (the reason, then what
# shows it) and fails.
e2e_froze_critical() {
  local what=$1 pid=$2
  e2e_eventually 15 'E2E_ALERT=$(e2e_freezing_alert $pid); [ -n "$E2E_ALERT" ]' ||
    { echo "$what: no alert that froze it"; e2e_alerts_of "$pid"; grep -i "pid $pid" "$DATA/service.log" | tail -5
      return 1; }
  [ "$(jq -r .tier "$E2E_ALERT")" = critical ] || { echo "$what: not critical: $(cat "$E2E_ALERT")"; return 1; }
  jq -e '[.actions[] | select(.action == "freeze" and .ok == true)] | length > 0' "$E2E_ALERT" >/dev/null ||
    { echo "$what: no successful freeze: $(jq .actions "$E2E_ALERT")"; e2e_alerts_of "$pid"; return 1; }
}

# Whether the process is gone (or only waits to be reaped).
e2e_gone() {
  local s
  s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -z "$s" ] || [ "$s" = Z ]
}
# Ends a process, frozen or not, that no `qvl kill` ended, and only it (the
# stealers caught before are still held): a member of the frozen group takes
# the kill once it is out of the group (the v1 freezer).
e2e_end_frozen() {
  local g
  kill -KILL "$1"
  for g in /sys/fs/cgroup/unified/"$E2E_FROZEN_GROUP" /sys/fs/cgroup/"$E2E_FROZEN_GROUP" \
    /sys/fs/cgroup/freezer/"$E2E_FROZEN_GROUP"; do
    grep -qx "$1" "$g/cgroup.procs" && echo "$1" >"$(dirname "$g")/cgroup.procs"
  done
  kill -KILL "$1"
} 2>/dev/null

# With QVL_E2E_KEEP set to a folder, what the installed service leaves (its
# data folder: the log, the state, the alerts) and the Downloads folder of
# the account (where the tests' programs note what they did) are copied
# there as the test ends, into a folder named after the test: both lie in
# places that go with the test's namespace.
e2e_keep() {
  [ -n "${QVL_E2E_KEEP:-}" ] || return 0
  local to
  to="$QVL_E2E_KEEP/$(basename "$0" .sh)-$$"
  mkdir -p "$to" && cp -a "$DATA" "$to/data"
  [ -d "$HOME_DIR/Downloads" ] && cp -a "$HOME_DIR/Downloads" "$to/Downloads"
  return 0
}

# A terminal of the person's own: a tmux session (its server's socket
# E2E_TMUX) running an interactive bash of the account; e2e_pane prints what
# the pane shows (its history with it, wrapped lines joined), e2e_keys types
# into it.
e2e_terminal() {
  E2E_TMUX="$E2E_TMP/tmux.sock"
  tmux -S "$E2E_TMUX" new-session -d -x 120 -y 40 \
    "setpriv --reuid=$USER_ID --regid=$USER_GID --clear-groups env -i HOME=$HOME_DIR TERM=xterm PS1='$ ' /bin/bash --norc --noprofile -i" ||
    e2e_fail "tmux didn't start"
  E2E_CLEANUPS+=("tmux -S $(printf %q "$E2E_TMUX") kill-server")
  e2e_eventually 5 'e2e_pane | grep -q "\$"' || e2e_fail "no shell in tmux: $(e2e_pane)"
}
e2e_pane() { tmux -S "$E2E_TMUX" capture-pane -p -J -S -; }
e2e_keys() { tmux -S "$E2E_TMUX" send-keys "$@"; }

# Whether the process is frozen: stopped by a signal, or held in the frozen
# group, where the account can't undo the stop.
e2e_frozen() {
  [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = T ] && return 0
  grep -qs ":/$E2E_FROZEN_GROUP\$" "/proc/$1/cgroup"
}

# Starts a program of the account in its Downloads folder (a copy of cat)
# that reads the decoy given and then waits on its input, a FIFO held open
# here; READER is its pid.
e2e_decoy_reader() {
  local dl="$HOME_DIR/Downloads"
  mkdir -p "$dl" && chown "$E2E_USER:" "$dl" &&
    cp /usr/bin/cat "$dl/reader" && chown "$E2E_USER:" "$dl/reader" && chmod 755 "$dl/reader" &&
    mkfifo "$E2E_TMP/input" || e2e_fail "can't place the decoy reader"
  exec 3<>"$E2E_TMP/input"
  setpriv --reuid="$(id -u "$E2E_USER")" --regid="$(id -g "$E2E_USER")" --clear-groups "$dl/reader" "$1" - <&3 \
    >/dev/null &
  READER=$!
  E2E_CLEANUPS+=("kill -KILL $READER")
}

e2e_fail() {
  echo "FAIL: $*"
  exit 1
}
