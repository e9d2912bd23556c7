#!/bin/bash
# The built qvl installs itself for a throw-away account, the service runs
# under the launchctl stand-in, a second install keeps the settings, and the
# uninstall takes every piece away again.
. "$(dirname "$0")/harness.sh"

QVL="$E2E_BUILD/cmd/qvl/qvl"
DATA="/Library/Application Support/Brisvane/Data"
BIN="/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc"
LCTL=/usr/local/libexec/qvl/launchctl
# The command link's folder, empty, and the stand-ins only the install puts in place.
mkdir -p /usr/local/bin && mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin || e2e_fail "can't cover /usr/local/bin"
mount -t tmpfs -o mode=0755 tmpfs /usr/local/libexec/qvl
E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service")
# The install adds a line to /etc/rc.local, or to root's crontab where cron is
# installed: both private to this test.
e2e_private_etc
if [ -d /var/spool/cron/crontabs ]; then
  mount -t tmpfs -o mode=1730 tmpfs /var/spool/cron/crontabs || e2e_fail "can't cover the crontabs"
  E2E_CLEANUPS+=("umount -l /var/spool/cron/crontabs")
  BOOTFILE=/var/spool/cron/crontabs/root
  printf '0 * * * * /bin/true\n' >"$BOOTFILE" && chmod 600 "$BOOTFILE"
else
  BOOTFILE=/etc/rc.local
  printf '#!/bin/sh -e\n# theirs\n/bin/true\nexit 0\n' >"$BOOTFILE" && chmod 755 "$BOOTFILE"
fi
bootfile_before=$(cat "$BOOTFILE")
e2e_account
HOME_DIR="$E2E_TMP/home"
# A home as a Mac's: the Library folders are there before anything is planted.
mkdir -p "$HOME_DIR/Library/Application Support" && chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" && usermod -d "$HOME_DIR" "$E2E_USER"
before=$(cd "$HOME_DIR" && find . | sort)

# Not root: refused, nothing made.
NOT_ROOT=$(e2e_reachable "$QVL") || e2e_fail "no copy of qvl for another account"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$NOT_ROOT" install --yes 2>&1) && e2e_fail "not root: succeeded"
case "$out" in *"this needs administrator rights"*) ;; *) e2e_fail "not root: $out" ;; esac
[ -e "$DATA" ] && e2e_fail "not root: the data folder was made"

# The first install.
out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
for s in "Checking this Mac" "Installing program files" "Saving your settings" "Planting baits" \
  "Starting the background service" "Adding qvl to your PATH" "Installing the QVL app" "You're protected."; do
  case "$out" in *"$s"*) ;; *) e2e_fail "install: no \"$s\" in: $out" ;; esac
done
"$LCTL" print system/com.brisvane.service | grep -q $'\tstate = running' || e2e_fail "not running"
PID=$("$LCTL" print system/com.brisvane.service | sed -n 's/^\tpid = //p')
[ "$(cat "$DATA/ready")" = "$PID" ] || e2e_fail "ready doesn't hold the pid"
[ "$(readlink /usr/local/bin/qvl)" = "$BIN" ] || e2e_fail "no command link"
[ -x /usr/local/libexec/qvl/sw_vers ] || e2e_fail "the stand-ins weren't installed"
n=$(find "$HOME_DIR" -type f | wc -l)
[ "$n" -gt 0 ] || e2e_fail "no decoys in the account's home"
[ -z "$(find "$HOME_DIR" ! -user "$E2E_USER")" ] || e2e_fail "a decoy doesn't belong to the account"
e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"

# A reboot: the service and its keeper gone, the keeper's state folder (under
# /run) empty. The line the install added brings the service back.
[ "$(grep -c "launchctl' boot" "$BOOTFILE")" = 1 ] || e2e_fail "no boot line in $BOOTFILE: $(cat "$BOOTFILE")"
KEEPER=$(jq -r .keeper "$QVL_LAUNCHD_DIR/system/com.brisvane.service/status")
kill -KILL "$KEEPER" && kill -KILL -- "-$PID"
e2e_eventually 5 '! kill -0 "$PID" 2>/dev/null' || e2e_fail "the service outlived the reboot"
rm -rf "${QVL_LAUNCHD_DIR:?}"/*
"$LCTL" print system/com.brisvane.service >/dev/null 2>&1 && e2e_fail "loaded after the reboot"
line=$(grep "launchctl' boot" "$BOOTFILE")
sh -c "${line#@reboot }" || e2e_fail "the boot line failed: $line"
e2e_eventually 10 '"$LCTL" print system/com.brisvane.service | grep -q $'"'"'\tstate = running'"'"'' || e2e_fail "not running after boot"
NEWPID=$("$LCTL" print system/com.brisvane.service | sed -n 's/^\tpid = //p')
[ -n "$NEWPID" ] && [ "$NEWPID" != "$PID" ] || e2e_fail "no new service after boot"
e2e_eventually 30 '[ "$(cat "$DATA/ready" 2>/dev/null)" = "$NEWPID" ]' || e2e_fail "ready doesn't hold the new pid"

# A second install keeps the variant and the installation time.
variant=$(jq -r .user.variant "$DATA/config.json")
at=$(jq -r .installedAt "$DATA/config.json")
out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 /usr/local/bin/qvl install --yes 2>&1) || e2e_fail "second install: $out"
case "$out" in *"All set. You're protected."*) ;; *) e2e_fail "second install: $out" ;; esac
[ "$(jq -r .user.variant "$DATA/config.json")" = "$variant" ] || e2e_fail "variant changed"
[ "$(jq -r .installedAt "$DATA/config.json")" = "$at" ] || e2e_fail "installedAt changed"
[ "$(grep -c "launchctl' boot" "$BOOTFILE")" = 1 ] || e2e_fail "the boot line was added twice"

# JSON mode through a pipe: one result line.
lines=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes --json | cat | wc -l)
[ "$lines" = 1 ] || e2e_fail "json: $lines lines"

# On a terminal without --yes: the guided setup. Keeping the settings repairs
# the install and offers the safe test; "Not now" leaves the hint.
DRIVE="$(dirname "$0")/drive.py"
out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 python3 "$DRIVE" "What would you like to do?" '\r' "Go ahead?" '\r' \
  "Want to see it catch something?" '\x1b[C\r' -- "$QVL" install 2>&1) || e2e_fail "guided install: $out"
for s in "Change your setup" "Updating your setup" "All set. You're protected." "Any time: qvl test"; do
  case "$out" in *"$s"*) ;; *) e2e_fail "guided install: no \"$s\" in: $out" ;; esac
done
[ "$(jq -r .user.variant "$DATA/config.json")" = "$variant" ] || e2e_fail "guided install: variant changed"
# Cancel on the last page and ctrl+c on the first change nothing.
cp "$DATA/config.json" "$E2E_TMP/config.before"
out=$(QVL_USER="$E2E_USER" python3 "$DRIVE" "What would you like to do?" '\r' "Go ahead?" '\x1b[C\r' -- \
  "$QVL" install 2>&1) || e2e_fail "cancelled install: $out"
case "$out" in *"Cancelled. Nothing was changed."*) ;; *) e2e_fail "cancelled install: $out" ;; esac
out=$(QVL_USER="$E2E_USER" python3 "$DRIVE" "What would you like to do?" '\x03' -- "$QVL" configure 2>&1) ||
  e2e_fail "quit configure: $out"
case "$out" in *"Cancelled. Nothing was changed."*) ;; *) e2e_fail "quit configure: $out" ;; esac
cmp -s "$DATA/config.json" "$E2E_TMP/config.before" || e2e_fail "a cancelled setup changed the settings"

# Without a terminal and without --yes, uninstall changes nothing.
"$QVL" uninstall </dev/null >/dev/null 2>&1 && e2e_fail "piped uninstall ran unasked"
[ -e "$DATA/config.json" ] || e2e_fail "piped uninstall removed the settings"

out=$("$QVL" uninstall --yes 2>&1) || e2e_fail "uninstall: $out"
case "$out" in *"kept alert history in /Library/Application Support/Brisvane/Data"*) ;; *) e2e_fail "uninstall: $out" ;; esac
"$LCTL" print system/com.brisvane.service >/dev/null 2>&1 && e2e_fail "the job is still there"
[ -e /Library/LaunchDaemons/com.brisvane.service.plist ] && e2e_fail "the plist is still there"
[ -L /usr/local/bin/qvl ] && e2e_fail "the link is still there"
[ -e "$BIN" ] && e2e_fail "the program is still there"
[ -e /usr/local/libexec/qvl/launchctl ] && e2e_fail "a stand-in is still there"
[ -e /var/lib/qvl/eslogger/full-disk-access ] && e2e_fail "Full Disk Access is still granted"
[ -e "$DATA/config.json" ] && e2e_fail "the settings are still there"
[ "$(cat "$BOOTFILE")" = "$bootfile_before" ] || e2e_fail "$BOOTFILE isn't as before: $(cat "$BOOTFILE")"
after=$(cd "$HOME_DIR" && find . | sort)
[ "$before" = "$after" ] || e2e_fail "the home isn't as before: $after"

# Again, with --purge.
QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes >/dev/null 2>&1 || e2e_fail "third install"
out=$("$QVL" uninstall --yes --purge 2>&1) || e2e_fail "purge: $out"
case "$out" in *"everything deleted"*) ;; *) e2e_fail "purge: $out" ;; esac
[ -e "$DATA" ] && e2e_fail "the data folder is still there"
echo "1 passed, 0 failed"
exit 0
