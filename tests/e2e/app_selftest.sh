#!/usr/bin/env bash
# The whole desktop app under a virtual display: `qvl-app --selftest` (locked
# mode, no ticket) must pass and write the same report to --selftest-out.
# Skipped (77) when no display server can start here.
set -u
build=${1:?build folder}
app=$build/cmd/qvl/qvl-app
command -v xvfb-run >/dev/null 2>&1 || exit 77
command -v jq >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout 30 xvfb-run -a -s '-screen 0 1600x1000x24' true >/dev/null 2>&1 || exit 77

# A home and runtime folder of the test's own: no preferences, locks or
# hand-over sockets of a real session are touched.
mkdir -m 0700 "$work/home" "$work/run"
HOME=$work/home XDG_RUNTIME_DIR=$work/run TMPDIR=$work \
  timeout 150 xvfb-run -a -s '-screen 0 1600x1000x24' \
  "$app" --selftest --selftest-out "$work/report.json" --debug-log "$work/start.log" >"$work/stdout" 2>"$work/stderr"
rc=$?
fail() {
  echo "FAIL: $*"
  echo "--- exit $rc; stdout:"; cat "$work/stdout"
  echo "--- stderr (last lines):"; tail -n 30 "$work/stderr"
  echo "--- start-up log:"; cat "$work/start.log" 2>/dev/null
  exit 1
}
[ -s "$work/report.json" ] || fail "no report file"
cmp -s "$work/report.json" "$work/stdout" || fail "the report file differs from standard output"
jq -e . "$work/report.json" >/dev/null || fail "the report is not JSON"
[ "$(jq -r .mode "$work/report.json")" = locked ] || fail "not in locked mode"
[ "$(jq -r .guard.ok "$work/report.json")" = true ] || fail "the guard was not in place"
[ "$(jq -r '.guard.navigationsBlocked >= 1' "$work/report.json")" = true ] || fail "no navigation was blocked"
[ "$(jq -r .ok "$work/report.json")" = true ] || fail "the self-test did not pass"
[ $rc -eq 0 ] || fail "exit status $rc with a passing report"
grep -q ' guard: <nil>$' "$work/start.log" || fail "no guard line in the start-up log"
# A virtual display draws on the CPU: the app must see that (the page can't,
# WebKit names every renderer alike) so that the scene takes its lighter tier.
jq -e '.glRenderer | test("llvmpipe|softpipe|swrast|swiftshader|lavapipe|software"; "i")' "$work/report.json" >/dev/null ||
  fail "the software renderer was not seen: $(jq -c .glRenderer "$work/report.json")"
echo "ok: $(jq -c '.page.attacks' "$work/report.json")"
