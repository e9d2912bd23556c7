#!/bin/bash
# The built qvl as the service under the launchctl stand-in: start-up failure
# and restart, readiness, the control signals, a real account reading a decoy,
# and the stop.
. "$(dirname "$0")/harness.sh"

DATA="/Library/Application Support/Brisvane/Data"
BIN="/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc"
PLIST=/Library/LaunchDaemons/com.brisvane.service.plist
LCTL=/usr/local/libexec/qvl/launchctl
LOG="$DATA/service.log"
mkdir -p "$(dirname "$BIN")" /Library/LaunchDaemons
cp "$E2E_BUILD/cmd/qvl/qvl" "$BIN"
cat >"$PLIST" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key><string>com.brisvane.service</string>
	<key>ProgramArguments</key><array><string>$BIN</string><string>service</string><string>run</string></array>
	<key>RunAtLoad</key><true/>
	<key>KeepAlive</key><true/>
	<key>ThrottleInterval</key><integer>2</integer>
	<key>ExitTimeOut</key><integer>25</integer>
	<key>Umask</key><integer>63</integer>
</dict>
</plist>
PLIST
E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service")
pid_of() { "$LCTL" print system/com.brisvane.service 2>/dev/null | sed -n 's/^\tpid = //p'; }
count() {
  local n
  n=$(grep -c -- "$1" "$LOG" 2>/dev/null)
  echo "${n:-0}"
}

# Not root: the one refusal, nothing made.
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" service run 2>&1)
[ $? = 1 ] || e2e_fail "not root: exit status"
case "$out" in *"the service needs root: it's started by launchd, or with sudo for debugging"*) ;; *) e2e_fail "not root: $out" ;; esac
[ -e "$DATA" ] && e2e_fail "not root: the data folder was made"

# No settings: the start-up fails, and the keeper starts it again.
"$LCTL" bootstrap system "$PLIST" || e2e_fail "bootstrap"
e2e_eventually 10 '[ "$(count "service stopped with error: load config: QVL is not installed")" -ge 2 ]' ||
  e2e_fail "no restart after the failed start: $(cat "$LOG")"
grep -q -- "--- service v0.12.3 started" "$DATA/crash.log" || e2e_fail "no crash log"
"$LCTL" bootout system/com.brisvane.service

# Settings and a planted decoy the account can read.
e2e_account
mkdir -p "$E2E_TMP/home/.aws" && chmod 755 "$E2E_TMP" "$E2E_TMP/home" "$E2E_TMP/home/.aws"
DECOY="$E2E_TMP/home/.aws/credentials"
printf '[default]\naws_access_key_id = AKIAEXAMPLE\n' >"$DECOY" && chmod 644 "$DECOY"
echo '{}' >"$DATA/config.json"
printf '{"baits": {"aws": {"id": "aws", "name": "AWS keys", "status": "ok", "files": [{"path": "%s", "audit": true}]}}}' \
  "$DECOY" >"$DATA/state.json"
: >"$LOG"
"$LCTL" bootstrap system "$PLIST" || e2e_fail "bootstrap"
e2e_eventually 15 '[ -n "$(pid_of)" ]' || e2e_fail "not running"
PID=$(pid_of)
e2e_eventually 15 '[ "$(cat "$DATA/ready" 2>/dev/null)" = "$PID" ]' || e2e_fail "ready: $(cat "$LOG")"
e2e_eventually 5 '[ "$(cat "$DATA/watching" 2>/dev/null)" = "$PID" ]' || e2e_fail "watching: $(cat "$LOG")"

# The account reads the decoy: the service stays up. The reader may well be
# frozen for it, with whatever started it, so it runs on its own (its starter
# exits at once) and is ended here whatever became of it.
(setpriv --reuid="$E2E_USER" --regid=users --clear-groups cat "$DECOY" >/dev/null </dev/null &
  echo $! >"$E2E_TMP/reader")
READER=$(cat "$E2E_TMP/reader")
E2E_CLEANUPS+=("kill -KILL $READER")
sleep 1
kill -KILL "$READER" 2>/dev/null
[ "$(pid_of)" = "$PID" ] || e2e_fail "the service ended after the read: $(cat "$LOG")"
grep -q PANIC "$LOG" && e2e_fail "a crash: $(cat "$LOG")"

# HUP reloads and rewrites the status file; a damaged file keeps the settings.
kill -HUP "$PID"
e2e_eventually 5 '[ "$(count "configuration reloaded")" = 1 ]' || e2e_fail "no reload"
e2e_eventually 5 '[ -s "$DATA/public/status.json" ]' || e2e_fail "no status file"
echo '{ damaged' >"$DATA/config.json"
kill -HUP "$PID"
e2e_eventually 5 'grep -q "reload: " "$LOG"' || e2e_fail "no reload error"
echo '{}' >"$DATA/config.json"

# The logger killed: watching goes, and comes back.
LOGGER=$(pgrep -P "$PID" -x eslogger)
[ -n "$LOGGER" ] || e2e_fail "no logger"
kill -KILL "$LOGGER"
e2e_eventually 1 '[ ! -e "$DATA/watching" ]' || e2e_fail "watching stayed"
e2e_eventually 8 '[ "$(cat "$DATA/watching" 2>/dev/null)" = "$PID" ]' || e2e_fail "watching never came back"

# The stop: TERM through the keeper, both files gone in time.
start=$(date +%s)
"$LCTL" bootout system/com.brisvane.service
e2e_eventually 16 '! kill -0 "$PID" 2>/dev/null' || e2e_fail "still running"
[ $(($(date +%s) - start)) -le 15 ] || e2e_fail "the stop took too long"
[ -e "$DATA/ready" ] && e2e_fail "ready stayed"
[ -e "$DATA/watching" ] && e2e_fail "watching stayed"
grep -q "service stopping" "$LOG" || e2e_fail "no stop line"
echo "ok"
