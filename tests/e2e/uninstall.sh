#!/bin/bash
# An uninstall after an incident: the shield switched into the system's DNS,
# a program frozen by a catch and another one frozen while its decision was
# open, a blocked program and the network isolated. Afterwards nothing of it
# is left: no nftables table, no stopped process, the resolver file and the
# loopback interface as before. A second uninstall whose packet filter
# refuses says which step failed and doesn't claim that everything is undone.
# In a network namespace of its own (root only).
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
# The test always runs, re-run once by itself inside a network namespace of
# its own (told by its namespace differing from pid 1's).
if [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net)" ]; then
  exec unshare --net bash "$0" "$@"
fi
[ -n "${QVL_E2E_TRACE:-}" ] && set -x
. "$(dirname "$0")/harness.sh"

QVL="$E2E_BUILD/cmd/qvl/qvl"
DATA="/Library/Application Support/Brisvane/Data"
LCTL=/usr/local/libexec/qvl/launchctl
PFCTL=/usr/local/libexec/qvl/pfctl
SHIELD=127.113.118.108
ip link set lo up || e2e_fail "no loopback"
mkdir -p /usr/local/bin && mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin || e2e_fail "can't cover /usr/local/bin"
# Nothing of the project in place yet: the install puts every stand-in there,
# scutil's before the step that switches the shield on.
mount -t tmpfs -o mode=0755 tmpfs /usr/local/libexec/qvl
# The resolver file, private to this test.
e2e_private_etc
rm -f /etc/resolv.conf && printf 'nameserver 192.0.2.53\n' >/etc/resolv.conf
# The list site, on this namespace's loopback interface under a certificate
# authority made for the run that this namespace's /etc trusts.
SITE="$E2E_TMP/site"
mkdir -p "$SITE"
q=">/dev/null 2>&1"
eval "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvl-e2e-ca -keyout $SITE/ca.key -out $SITE/ca.pem $q" &&
  eval "openssl req -newkey rsa:2048 -nodes -subj /CN=lists -keyout $SITE/srv.key -out $SITE/srv.csr $q" &&
  printf 'subjectAltName=DNS:raw.githubusercontent.com,DNS:cdn.jsdelivr.net\n' >"$SITE/ext" &&
  eval "openssl x509 -req -in $SITE/srv.csr -CA $SITE/ca.pem -CAkey $SITE/ca.key -CAcreateserial -days 2 -extfile $SITE/ext -out $SITE/srv.pem $q" ||
  e2e_fail "can't make the site's certificates"
cat "$SITE/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
printf '127.0.0.1 raw.githubusercontent.com cdn.jsdelivr.net\n' >>/etc/hosts
printf '{"/pellwin/dns-blocklists/main/wildcard/social-onlydomains.txt": {"names": 1500}}' >"$SITE/plan.json"
/usr/bin/python3 "$(dirname "$0")/../../internal/virozurav/testdata/lists_server.py" "$SITE/srv.pem" "$SITE/srv.key" 443 "$SITE" &
E2E_CLEANUPS+=("kill $!")
e2e_eventually 5 '[ -e "$SITE/ready-443" ]' || e2e_fail "the list site didn't start"
E2E_CLEANUPS+=("$LCTL bootout system/com.brisvane.service")
e2e_account
HOME_DIR="$E2E_TMP/home"
mkdir -p "$HOME_DIR/Library/Application Support" && chown -R "$E2E_USER:" "$HOME_DIR" && chmod 755 "$E2E_TMP" && usermod -d "$HOME_DIR" "$E2E_USER"
resolv_before=$(cat /etc/resolv.conf)
lo_before=$(ip -o addr show dev lo)

stopped() { [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = T ]; }
# A sleeping program, stopped as a catch stops it, killed at the end; its
# pid in FROZEN.
frozen() {
  sleep 300 </dev/null >/dev/null 2>&1 &
  FROZEN=$!
  E2E_CLEANUPS+=("kill -KILL $FROZEN")
  kill -STOP "$FROZEN"
  e2e_eventually 2 "stopped $FROZEN" || e2e_fail "pid $FROZEN didn't stop"
}
# Changes the state under its lock, as the service does.
change_state() {
  flock "$DATA/.state.lock" sh -c 'jq "$1" "$2" >"$2.new" && mv "$2.new" "$2"' _ "$1" "$DATA/state.json" ||
    e2e_fail "can't change the state"
}

out=$(QVL_USER="$E2E_USER" QVL_NO_WAIT=1 "$QVL" install --yes --virozurav=social 2>&1) || e2e_fail "install: $out"
case "$out" in *"✓ Downloading VirOzurav's block lists 1500 names to block"*) ;; *) e2e_fail "install: no lists in: $out" ;; esac
e2e_eventually 20 'grep -q "$SHIELD" /etc/resolv.conf' ||
  e2e_fail "the shield never switched in: $(cat /etc/resolv.conf; tail -30 "$DATA/service.log"; echo "$out")"
ip -o addr show dev lo | grep -q "$SHIELD" || e2e_fail "no listener address on the loopback interface"

# The incident.
frozen && CAUGHT=$FROZEN
frozen && DECIDING=$FROZEN
printf 'pass quick on lo0 all\nblock drop quick all\n' | "$PFCTL" -a com.apple/250.BrisVane -f - && "$PFCTL" -E >/dev/null 2>&1 ||
  e2e_fail "can't isolate"
nft list table inet qvl_pf >/dev/null 2>&1 || e2e_fail "no isolation table"
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
change_state '.frozen = [{pid: '"$CAUGHT"', createTime: 0, image: "/usr/bin/sleep", alertId: "a1", since: "'"$now"'"}]
  | .pending = [{pid: '"$DECIDING"', createTime: 0, image: "/usr/bin/sleep", alertId: "", since: "'"$now"'"}]
  | .blocked = [{path: "/usr/bin/sleep", alertId: "a1", since: "'"$now"'"}]
  | .isolation = {since: "'"$now"'", alertId: "a1", method: "wfp"}'

out=$("$QVL" uninstall --yes 2>&1) || e2e_fail "uninstall: $out"
[ -n "${QVL_E2E_TRACE:-}" ] && echo "$out"
for s in "✓ Taking VirOzurav out name lookups go straight to your DNS servers again" \
  "✓ Releasing frozen processes and network blocks resumed sleep (pid $DECIDING); network isolation removed; resumed sleep (pid $CAUGHT); internet restored for /usr/bin/sleep" \
  "Quorvel is uninstalled. Everything it changed is undone."; do
  case "$out" in *"$s"*) ;; *) e2e_fail "uninstall: no \"$s\" in: $out" ;; esac
done
case "$out" in *$'\n! '*) e2e_fail "uninstall: a step failed: $out" ;; esac
nft list table inet qvl_pf >/dev/null 2>&1 && e2e_fail "the isolation table is still there"
for p in "$CAUGHT" "$DECIDING"; do stopped "$p" && e2e_fail "pid $p is still stopped"; done
[ "$(cat /etc/resolv.conf)" = "$resolv_before" ] || e2e_fail "the resolver file isn't as before: $(cat /etc/resolv.conf)"
[ "$(ip -o addr show dev lo)" = "$lo_before" ] || e2e_fail "the loopback interface isn't as before: $(ip -o addr show dev lo)"
[ -e "$DATA/virozurav" ] && e2e_fail "the block lists are still there"
"$LCTL" print system/com.brisvane.service >/dev/null 2>&1 && e2e_fail "the service is still there"

# Again, with a packet filter that refuses and a program still frozen: the
# step says so, the program runs again all the same, and the last line
# doesn't claim that everything is undone.
printf '#!/bin/sh\necho "pfctl: /dev/pf: Operation not permitted" >&2\nexit 1\n' >"$PFCTL" && chmod 755 "$PFCTL"
frozen && LEFT=$FROZEN
printf '{"frozen": [{"pid": %s, "createTime": 0, "image": "/usr/bin/sleep", "alertId": "a2"}]}' "$LEFT" >"$DATA/state.json"
out=$("$QVL" uninstall --yes 2>&1) || e2e_fail "second uninstall: $out"
case "$out" in *"! Releasing frozen processes and network blocks: remove isolation: pfctl"*"Operation not permitted"*) ;;
  *) e2e_fail "second uninstall: the failed release isn't reported: $out" ;; esac
case "$out" in *"Everything it changed is undone."*) e2e_fail "second uninstall: claims everything is undone: $out" ;; esac
case "$out" in *"not everything it changed is undone"*"Releasing frozen processes and network blocks"*) ;;
  *) e2e_fail "second uninstall: no closing warning: $out" ;; esac
stopped "$LEFT" && e2e_fail "pid $LEFT is still stopped"
echo "1 passed, 0 failed"
exit 0
