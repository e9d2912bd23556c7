#!/bin/bash
# The desktop app opened on an alert: qvl installed for a throw-away
# administrator who owns the console and has a graphical session (a virtual X
# server of their own); the safe test's catch opens qvl-app in that session, as
# that person, on the alert, and the app reports it shown within the wait.
. "$(dirname "$0")/harness.sh"
command -v Xvfb >/dev/null 2>&1 || { echo "skipped: no Xvfb"; exit 77; }
command -v jq >/dev/null 2>&1 || { echo "skipped: no jq"; exit 77; }

QVL="$E2E_BUILD/cmd/qvl/qvl"
DATA="/Library/Application Support/Brisvane/Data"
APP=/Applications/QVL.app/Contents/MacOS/qvl-app
LCTL=/usr/local/libexec/qvl/launchctl
[ -x "$E2E_BUILD/cmd/qvl/qvl-app" ] || e2e_fail "no qvl-app beside qvl"
mkdir -p /usr/local/bin && mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin || e2e_fail "can't cover /usr/local/bin"
mount -t tmpfs -o mode=0755 tmpfs /usr/local/libexec/qvl
# Folders of the machine the test uses, private to it: the notices' spool, the
# app channel's socket folder and the X servers' sockets.
e2e_cover /run/qvl-osascript:1733 /run/bris-vane-app:0755 /tmp/.X11-unix:1777
E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service")
e2e_account
# An administrator: the app opens in full view, with the service's ticket.
usermod -a -G sudo "$E2E_USER" || e2e_fail "can't make the account an administrator"
HOME_DIR="$E2E_TMP/home"
mkdir -p "$HOME_DIR/Library/Application Support" && chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" && usermod -d "$HOME_DIR" "$E2E_USER"
USER_ID=$(id -u "$E2E_USER")
GROUP_ID=$(id -g "$E2E_USER")
as_user() { setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --init-groups "$@"; }
: >"$E2E_TMP/console" && chown "$E2E_USER" "$E2E_TMP/console"
mount --bind "$E2E_TMP/console" /dev/console || e2e_fail "can't stand in for the console"
E2E_CLEANUPS+=("umount -l /dev/console")

out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
# The harness's /Applications and /Library are two file systems here, which
# the install's one-step move of the bundle can't cross: the app is put in
# place as the install would.
if [ ! -x "$APP" ]; then
  install -d -m 0755 "$(dirname "$APP")" && install -m 0755 "$E2E_BUILD/cmd/qvl/qvl-app" "$APP" ||
    e2e_fail "can't put the app in place"
fi
e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"

# The person's graphical session: their own X server, and a process that
# carries the session's environment as a desktop's first process would.
RUNTIME="$E2E_TMP/run-user"
mkdir -m 0700 "$RUNTIME" && chown "$E2E_USER:" "$RUNTIME"
as_user env -i PATH=/usr/bin:/bin Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 5>"$E2E_TMP/display" >"$E2E_TMP/xvfb.log" 2>&1 &
E2E_CLEANUPS+=("kill $!")
e2e_eventually 15 '[ -s "$E2E_TMP/display" ]' || e2e_fail "the X server didn't start: $(cat "$E2E_TMP/xvfb.log")"
DISP=":$(tr -d '\n' <"$E2E_TMP/display")"
as_user env -i HOME="$HOME_DIR" DISPLAY="$DISP" XDG_RUNTIME_DIR="$RUNTIME" sleep 300 &
E2E_CLEANUPS+=("kill $!")

# The safe test: its catch raises a test alert, which the service opens in
# the app.
out=$(timeout 60 "$QVL" test 2>&1) || e2e_fail "qvl test: $out; $(tail -20 "$DATA/service.log")"
# The notice follows the saved alert that the test waits for.
OPENED="desktop app: opened for alert .* for uid $USER_ID (full view)"
e2e_eventually 10 'grep -q "$OPENED" "$DATA/service.log"' ||
  e2e_fail "the app wasn't opened in full view: $(tail -40 "$DATA/service.log"); $out"
LINE=$(grep -m1 "$OPENED" "$DATA/service.log")
ID=$(sed 's/.*opened for alert \([^ ]*\) for uid.*/\1/' <<<"$LINE")
[ "$(jq -r .test "$DATA/alerts/$ID.json")" = true ] || e2e_fail "alert $ID is not the test's"

# The app runs as the person, in their session, on the alert.
APP_PID=""
for pid in $(pgrep -u "$USER_ID" -x qvl-app); do
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--alert $ID --from-service" && APP_PID=$pid
done
[ -n "$APP_PID" ] || e2e_fail "no qvl-app --alert $ID --from-service of uid $USER_ID: $(ps -o uid,args -C qvl-app)"
[ "$(readlink "/proc/$APP_PID/exe")" = "$APP" ] || e2e_fail "the app runs from $(readlink "/proc/$APP_PID/exe")"
[ "$(awk '/^Uid:/ { print $2 $3 }' "/proc/$APP_PID/status")" = "$USER_ID$USER_ID" ] || e2e_fail "not the person's"
tr '\0' '\n' <"/proc/$APP_PID/environ" | grep -qx "DISPLAY=$DISP" || e2e_fail "not on the person's display"
tr '\0' '\n' <"/proc/$APP_PID/environ" | grep -qx "XDG_RUNTIME_DIR=$RUNTIME" || e2e_fail "not with their runtime folder"

# It reports the alert shown within the service's wait (30 s from the launch).
e2e_eventually 30 'grep -q "desktop app: showed alert $ID for uid $USER_ID" "$DATA/service.log"' ||
  e2e_fail "the app didn't show alert $ID: $(grep 'desktop app' "$DATA/service.log")"
grep -q "didn't show alert $ID" "$DATA/service.log" && e2e_fail "the popup was shown instead"
kill -0 "$APP_PID" 2>/dev/null || e2e_fail "the app didn't stay open"
# Beside the app the person gets the short toast, not the popup.
SPOOL=/run/qvl-osascript/$USER_ID/spool.jsonl
e2e_eventually 5 '[ -s "$SPOOL" ]' || e2e_fail "no toast"
[ "$(jq -r .kind "$SPOOL" | sort -u)" = toast ] || e2e_fail "more than the toast: $(cat "$SPOOL")"
echo "1 passed, 0 failed"
exit 0
