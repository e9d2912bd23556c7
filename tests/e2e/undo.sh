#!/bin/bash
# Ransomware undo for real: the account's home on a loop-backed btrfs data
# volume, qvl installed with undo on, and an encrypting program run by the
# account from its Downloads, started at the beginning of a second so that
# the copy the service takes after catching it falls in that same second.
# The restore must come from the copy taken before the program started and
# bring every destroyed file back byte for byte with its mode, owner and
# times; the files it left are listed; no copy stays mounted after the
# preview, the restore, a killed command or the uninstall.
. "$(dirname "$0")/harness.sh"

QVL="$E2E_BUILD/cmd/qvl/qvl"
DATA="/Library/Application Support/Brisvane/Data"
LCTL=/usr/local/libexec/qvl/launchctl
VOL=/System/Volumes/Data
mkdir -p /usr/local/bin && mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin || e2e_fail "can't cover /usr/local/bin"
mount -t tmpfs -o mode=0755 tmpfs /usr/local/libexec/qvl
# The notices' spool, private to this test.
e2e_cover /run/qvl-osascript:1733

# The data volume: a btrfs subvolume on a loop device where macOS has its own.
made=""
p="$VOL"
while [ ! -e "$p" ]; do made="$p"; p=$(dirname "$p"); done
mkdir -p "$VOL" || e2e_fail "can't make $VOL"
[ -n "$made" ] && E2E_CLEANUPS=("e2e_unmake $(printf %q "$VOL") $(printf %q "$made")" "${E2E_CLEANUPS[@]}")
truncate -s 400M "$E2E_TMP/disk.img" && /usr/sbin/mkfs.btrfs -q "$E2E_TMP/disk.img" >/dev/null 2>&1 &&
  mkdir -p "$E2E_TMP/fs" && mount -o loop "$E2E_TMP/disk.img" "$E2E_TMP/fs" || e2e_fail "can't make a btrfs volume"
E2E_CLEANUPS+=("umount -l $(printf %q "$E2E_TMP/fs")")
/usr/bin/btrfs -q subvolume create "$E2E_TMP/fs/data" >/dev/null && mount --bind "$E2E_TMP/fs/data" "$VOL" ||
  e2e_fail "can't mount the data subvolume"
E2E_CLEANUPS+=("umount -l $VOL")
E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service")

e2e_account
USER_ID=$(id -u "$E2E_USER")
USER_GID=$(id -g "$E2E_USER")
HOME_DIR="$VOL/Users/$E2E_USER"
mkdir -p "$HOME_DIR/Library/Application Support" "$HOME_DIR/Downloads" && chown -R "$E2E_USER:" "$HOME_DIR" &&
  usermod -d "$HOME_DIR" "$E2E_USER" || e2e_fail "can't make the home"
mounted() { grep -c "undo-mount" /proc/self/mountinfo; }

# The person's files: at the top of the home and in folders, text and
# images, of several modes and ages.
/usr/bin/python3 - "$HOME_DIR" "$E2E_TMP/files.txt" <<'EOF' || e2e_fail "can't make the files"
import os, random, sys
home, listing = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
names = ["notes.txt", "budget.csv", "todo.md"] + [f"Documents/letter{i}.txt" for i in range(12)] + \
        [f"Documents/Work/report{i}.md" for i in range(6)] + [f"Pictures/photo{i}.png" for i in range(12)]
with open(listing, "w") as out:
    for i, n in enumerate(names):
        path = os.path.join(home, n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if n.endswith(".png"):
            data = b"\x89PNG\r\n\x1a\n" + bytes(rnd.getrandbits(8) for _ in range(3000 + 50 * i))
        else:
            data = (f"{n}: my own words, line after line.\n" * (20 + i)).encode()
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, [0o600, 0o640, 0o644, 0o664][i % 4])
        t = 1700000000 + 86400 * i + 0.123456789
        os.utime(path, (t, t))
        out.write(path + "\n")
EOF
chown -R "$E2E_USER:" "$HOME_DIR"
cp -a "$HOME_DIR" "$E2E_TMP/orig" || e2e_fail "can't keep the originals"
COUNT=$(wc -l <"$E2E_TMP/files.txt")

out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes 2>&1) || e2e_fail "install: $out"
e2e_eventually 15 '[ -s "$DATA/watching" ]' || e2e_fail "not watching"
# An SSH key decoy where the install planted one (the decoys planted vary),
# else the first of the home.
DECOY=$(jq -r '[.. | objects | select(.audit == true) | .path] | map(select(startswith("'"$HOME_DIR"'")))
  | ((map(select(test("/\\.ssh/"))) + .) | .[0]) // empty' "$DATA/state.json")
[ -n "$DECOY" ] || e2e_fail "no watched decoy in the account's home"
out=$("$QVL" undo on --yes 2>&1) || e2e_fail "undo on: $out"
BEFORE=$(jq -r '.undo.copies[0].id' "$DATA/state.json")
[ -n "$BEFORE" ] && [ "$BEFORE" != null ] || e2e_fail "no copy after undo on: $out"

# The program, started at the beginning of a second and held there (on a
# FIFO, before it runs the script) until the copies are named with that
# second: the copy after its catch then falls in the second it started in,
# as it does on a fast machine, however long the catch takes on this one.
cp "$(dirname "$0")/encryptor.py" "$HOME_DIR/Downloads/invoice.py" && cp "$E2E_TMP/files.txt" "$HOME_DIR/Downloads/.list" &&
  mkfifo -m 0600 "$HOME_DIR/Downloads/.go" &&
  chown "$E2E_USER:" "$HOME_DIR/Downloads/invoice.py" "$HOME_DIR/Downloads/.list" "$HOME_DIR/Downloads/.go" ||
  e2e_fail "can't place the program"
sleep 1.1
until [ "$(date +%N | cut -c1)" = 0 ]; do sleep 0.01; done
setsid setpriv --reuid="$USER_ID" --regid="$USER_GID" --clear-groups /bin/sh -c 'read -r _ <"$1" && shift && exec "$@"' \
  sh "$HOME_DIR/Downloads/.go" /usr/bin/python3 "$HOME_DIR/Downloads/invoice.py" \
  "$HOME_DIR/Downloads/.list" "$HOME_DIR" "$DECOY" </dev/null >/dev/null 2>&1 &
PROG=$!
STARTED=$(date +%s)
E2E_CLEANUPS+=("kill -KILL $PROG")
echo "$STARTED" >"$VOL/.qvl-snapshots/second" || e2e_fail "can't name the copies with the program's second"
echo go >"$HOME_DIR/Downloads/.go" && rm "$HOME_DIR/Downloads/.go"
e2e_eventually 15 'grep -l "\"pid\": $PROG" "$DATA"/alerts/*.json >/dev/null 2>&1' ||
  e2e_fail "no alert for the program: $(tail -20 "$DATA/service.log")"
ALERT=$(jq -r .id "$(grep -l "\"pid\": $PROG" "$DATA"/alerts/*.json | head -1)")
echo "alert: $(jq -r '.tier + ": " + .summary' "$(grep -l "\"pid\": $PROG" "$DATA"/alerts/*.json | head -1)")"
e2e_eventually 60 'grep -q "took a copy (after catch $ALERT)" "$DATA/service.log"' ||
  e2e_fail "no copy after the catch: $(grep 'ransomware undo' "$DATA/service.log"; tail -25 "$DATA/service.log"; cat "$DATA"/alerts/*.json)"
AFTER=$(grep "took a copy (after catch $ALERT)" "$DATA/service.log" | sed 's/.*: //' | tail -1)
rm -f "$VOL/.qvl-snapshots/second"
[ "$(date -d "$(echo "$AFTER" | sed -E 's/^(....-..-..)-(..)(..)(..)$/\1 \2:\3:\4/')" +%s)" = "$STARTED" ] ||
  e2e_fail "the copy after the catch ($AFTER) isn't from the second the program started in ($(date -d "@$STARTED" +%H:%M:%S))"
echo "copies: $BEFORE before, $AFTER after the catch (the second the program started in)"
held=$(jq -r --arg a "$ALERT" '[.undo.copies[] | select(.heldFor // [] | index($a)) | .id] | join(" ")' "$DATA/state.json")
[ "$held" = "$BEFORE" ] || e2e_fail "the alert holds \"$held\", not the copy from before ($BEFORE)"
left=0
while read -r f; do [ -e "$f" ] && cmp -s "$f" "$E2E_TMP/orig/${f#"$HOME_DIR"/}" && left=$((left + 1)); done <"$E2E_TMP/files.txt"
[ "$left" = 0 ] || e2e_fail "$left files were never touched by the program"

# The preview: from the copy before, every destroyed file, and what it left.
json=$("$QVL" undo preview "$ALERT" --json --yes | tail -1)
[ "$(mounted)" = 0 ] || e2e_fail "a copy stays mounted after the preview: $(grep undo-mount /proc/self/mountinfo)"
[ "$(echo "$json" | jq -r .ok)" = true ] || e2e_fail "preview: $json"
[ "$(echo "$json" | jq -r '.details.copies[0].id')" = "$BEFORE" ] ||
  e2e_fail "the preview uses $(echo "$json" | jq -c '[.details.copies[].id]'), not $BEFORE: $(echo "$json" | jq -c .details.notes)"
[ "$(echo "$json" | jq -r .details.counts.restore)" = "$COUNT" ] ||
  e2e_fail "the preview restores $(echo "$json" | jq .details.counts.restore) of $COUNT: $(echo "$json" | jq -c '.details.kept, .details.unsure')"
newfiles=$(echo "$json" | jq -r '.details.new[].path' | sort)
for f in $(cd "$HOME_DIR" && find . -name '*.locked' -o -name HOW_TO_DECRYPT.txt | sed "s|^\.|$HOME_DIR|" | sort); do
  echo "$newfiles" | grep -qxF "$f" || e2e_fail "$f, left by the program, isn't listed as new: $newfiles"
done

# The restore.
out=$("$QVL" undo restore "$ALERT" --yes 2>&1) || e2e_fail "restore: $out"
[ "$(mounted)" = 0 ] || e2e_fail "a copy stays mounted after the restore: $(grep undo-mount /proc/self/mountinfo)"
while read -r f; do
  o="$E2E_TMP/orig/${f#"$HOME_DIR"/}"
  cmp -s "$f" "$o" || e2e_fail "$f isn't as it was: $out"
  [ "$(stat -c '%a %u %g %y' "$f")" = "$(stat -c '%a %u %g %y' "$o")" ] ||
    e2e_fail "$f: $(stat -c '%a %u %g %y' "$f"), not $(stat -c '%a %u %g %y' "$o")"
done <"$E2E_TMP/files.txt"
[ -e "$HOME_DIR/HOW_TO_DECRYPT.txt" ] || e2e_fail "the note was touched"
echo "restore: $COUNT of $COUNT files back as they were"

# A command killed with a copy mounted leaves it behind; the next undo
# command unmounts it.
dead=$(sh -c 'echo $$')
stale="$DATA/undo-mount/$BEFORE@$dead"
mkdir -p "$stale" && mount --bind -o ro "$VOL/.qvl-snapshots/com.apple.TimeMachine.$BEFORE.local" "$stale" ||
  e2e_fail "can't leave a mount behind"
out=$("$QVL" undo list 2>&1) || e2e_fail "undo list: $out"
[ "$(mounted)" = 0 ] || e2e_fail "the killed command's mount stays: $(grep undo-mount /proc/self/mountinfo)"

out=$("$QVL" uninstall --yes --purge 2>&1) || e2e_fail "uninstall: $out"
[ "$(mounted)" = 0 ] || e2e_fail "a copy stays mounted after the uninstall"
[ ! -e "$DATA" ] || e2e_fail "the data folder stays: $(ls -la "$DATA")"
echo "3 passed, 0 failed"
exit 0
