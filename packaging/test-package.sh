#!/usr/bin/env bash
# The agent package as a user gets it: built from the Release tree with
# scripts/package (lintian included), extracted into a throw-away folder, and
# run from there on a sandbox root: raw logs -> inbox, SIGHUP re-reads the
# policy, qvlog status sees the agent, every tool prints the same --version.
# Needs QV_BUILD_DIR (the build tree); exits 77 (skipped) without dpkg-deb.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QV_BUILD_DIR:?QV_BUILD_DIR names the build tree}
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }

TMP=$(mktemp -d)
AGENT_PID=
cleanup() {
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then kill -KILL "$AGENT_PID"; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$TMP/agent.out" ] && tail -20 "$TMP/agent.out" >&2; exit 1; }

"$SRC/scripts/package" --build-dir "$BUILD" --out "$TMP/debs" --no-build
DEB=$(ls "$TMP"/debs/quarvelon-agent_*_amd64.deb)
PKG=$TMP/pkg
dpkg-deb -x "$DEB" "$PKG"

# Layout, and a run path that finds the libraries wherever the tree lies.
for f in usr/sbin/qvagent usr/bin/qvlog usr/bin/qvreg usr/lib/quarvelon/libLogMgr.so \
         usr/lib/quarvelon/libMessageBroker.so usr/lib/quarvelon/librlogger.so \
         usr/lib/quarvelon/libKRY64.so lib/systemd/system/qvagent.service etc/quarvelon/policy.xml; do
  [ -f "$PKG/$f" ] || fail "$f is not in the package"
done
for f in usr/sbin/qvagent usr/bin/qvlog usr/bin/qvreg; do
  readelf -d "$PKG/$f" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib/quarvelon\]' || fail "$f has no run path \$ORIGIN/../lib/quarvelon"
done
dpkg-deb -f "$DEB" Version | grep -qx "$(sed -n 's/^#define QV_VERSION "\(.*\)"$/\1/p' "$BUILD/generated/qv_version.h")" ||
  fail "package version differs from the project version"

# One version text for every tool, the build's own.
expected=$(sed -n 's/^#define QV_VERSION "\(.*\)"$/\1/p;s/^#define QV_COMMIT "\(.*\)"$/\1/p' "$BUILD/generated/qv_version.h" |
  paste -sd' ' | sed 's/ / (commit /;s/$/)/')
for tool in usr/sbin/qvagent usr/bin/qvlog usr/bin/qvreg; do
  got=$(env -u LD_LIBRARY_PATH "$PKG/$tool" --version)
  [ "$got" = "$(basename "$tool") $expected" ] || fail "$tool --version printed '$got', expected '$(basename "$tool") $expected'"
done

# The collector's package; qvfleet (not packaged) prints the same version too.
COLLECTOR_DEB=$(ls "$TMP"/debs/quarvelon-collector_*_amd64.deb 2>/dev/null) || fail "no collector package"
dpkg-deb -x "$COLLECTOR_DEB" "$TMP/collector"
for f in usr/bin/qvcollect lib/systemd/system/qvcollect-serve.service lib/systemd/system/qvcollect-store.service \
         etc/default/quarvelon-collector; do
  [ -f "$TMP/collector/$f" ] || fail "$f is not in the collector package"
done
got=$(env -u LD_LIBRARY_PATH "$TMP/collector/usr/bin/qvcollect" --version)
[ "$got" = "qvcollect $expected" ] || fail "qvcollect --version printed '$got'"
if [ -x "$BUILD/bin/qvfleet" ]; then
  got=$("$BUILD/bin/qvfleet" --version)
  [ "$got" = "qvfleet $expected" ] || fail "qvfleet --version printed '$got'"
fi

# The pipeline on a sandbox root, with the extracted binaries only.
ROOT=$TMP/root
LOGS=$ROOT/var/log/quarvelon
INBOX=$ROOT/var/lib/quarvelon/inbox
KEY='Software\Quarvelon\QvAgent'
mkdir -p "$LOGS"
QVREG=("$PKG/usr/bin/qvreg" --root "$ROOT")
"${QVREG[@]}" set "$KEY" EPSLogPathName "$LOGS/QvAgent.log"
"${QVREG[@]}" create "$KEY\\Config"
"${QVREG[@]}" list "$KEY\\Config" >/dev/null || fail "qvreg create left no Config key"
cat >"$TMP/policy.xml" <<'POLICY'
<logmgr uploadperiod="1"><processandfilter nbthreads="2" timeout="5"/><compress nbthreads="2" timeout="5"/></logmgr>
POLICY
"$PKG/usr/bin/qvlog" gen "$LOGS" --files 3 --lines 200 --seed 16 >/dev/null

env -u LD_LIBRARY_PATH "$PKG/usr/sbin/qvagent" --root "$ROOT" --policy "$TMP/policy.xml" >"$TMP/agent.out" 2>&1 &
AGENT_PID=$!

# Regular files named PATTERN in FOLDER (0 while the folder is missing).
count() { { find "$1" -maxdepth 1 -type f -name "$2" 2>/dev/null || true; } | wc -l; }
delivered=0
for _ in $(seq 1 120); do
  kill -0 "$AGENT_PID" 2>/dev/null || fail "qvagent ended early"
  delivered=$(count "$INBOX" '*.cl')
  waiting=$(( $(count "$LOGS" '*.raw') + $(count "$LOGS" '*.rl') + $(count "$LOGS" '*.pfl') + $(count "$LOGS" '*.cl') ))
  [ "$delivered" -ge 3 ] && [ "$waiting" -eq 0 ] && break
  sleep 0.5
done
[ "$delivered" -eq 3 ] || fail "$delivered of 3 logs reached the inbox"
grep -q "module $PKG/usr/lib/quarvelon/libLogMgr.so started" "$TMP/agent.out" ||
  fail "qvagent did not load the module from the package's library folder"

# qvlog status sees the running agent and the confirmed uploads.
status=$("$PKG/usr/bin/qvlog" status --root "$ROOT" --json)
python3 - "$status" "$AGENT_PID" <<'PY' || fail "qvlog status: $status"
import json, sys
s = json.loads(sys.argv[1])
assert s["agent"] == {"running": True, "pid": int(sys.argv[2])}, s["agent"]
assert all(s["waiting"][k]["files"] == 0 for k in ("raw", "rl", "pfl", "cl")), s["waiting"]
assert s["lastUpload"], s
PY

# A second agent on the same root is refused.
set +e
env -u LD_LIBRARY_PATH "$PKG/usr/sbin/qvagent" --root "$ROOT" --policy "$TMP/policy.xml" >"$TMP/second.out" 2>&1
second=$?
set -e
[ "$second" -eq 1 ] && grep -q "another qvagent (pid $AGENT_PID) runs on this root" "$TMP/second.out" ||
  fail "a second qvagent on the same root was not refused ($second): $(cat "$TMP/second.out")"

# SIGHUP: the policy service reads the file again and tells the module.
kill -HUP "$AGENT_PID"
for _ in $(seq 1 20); do
  grep -q "re-read the policy file on request" "$TMP/agent.out" && break
  sleep 0.25
done
grep -q "re-read the policy file on request" "$TMP/agent.out" || fail "SIGHUP did not re-read the policy"
kill -0 "$AGENT_PID" || fail "SIGHUP ended qvagent"

kill -TERM "$AGENT_PID"
set +e
wait "$AGENT_PID"
rc=$?
set -e
AGENT_PID=
[ "$rc" -eq 0 ] || fail "qvagent exited $rc after SIGTERM"

for f in "$INBOX"/*.cl; do
  shown=$("$PKG/usr/bin/qvlog" view "$f") || fail "qvlog view $f failed"
  grep -q '^<logs version="1"' <<<"$shown" || fail "qvlog view $f shows no processed log"
done
"$PKG/usr/bin/qvlog" status --root "$ROOT" --json | grep -q '"agent":{"running":false,"pid":null}' ||
  fail "qvlog status still sees an agent after it stopped"
# Under a service manager: READY=1 once the module runs, WATCHDOG=1 while it
# works, STOPPING=1 on SIGTERM, all through NOTIFY_SOCKET.
python3 - "$PKG/usr/sbin/qvagent" "$ROOT" "$TMP" <<'PY' || fail "service manager notifications"
import os, signal, socket, subprocess, sys, time
agent, root, tmp = sys.argv[1:4]
path = os.path.join(tmp, "notify.sock")
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
sock.settimeout(0.5)
env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
env.update(NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")
out = open(os.path.join(tmp, "notify-agent.out"), "w")
proc = subprocess.Popen([agent, "--root", root, "--policy", os.path.join(tmp, "policy.xml")], env=env,
                        stdout=out, stderr=subprocess.STDOUT)
seen, deadline = [], time.time() + 30
def wait_for(word):
    while time.time() < deadline:
        if any(word in m for m in seen):
            return True
        try:
            seen.append(sock.recv(4096).decode())
        except socket.timeout:
            pass
    return False
ok = wait_for("READY=1")
watchdogs = 0
while ok and watchdogs < 3 and time.time() < deadline:
    watchdogs = sum("WATCHDOG=1" in m for m in seen)
    try:
        seen.append(sock.recv(4096).decode())
    except socket.timeout:
        pass
ok = ok and watchdogs >= 3
proc.send_signal(signal.SIGTERM)
ok = ok and wait_for("STOPPING=1")
rc = proc.wait(timeout=60)
print("notifications:", sorted(set(m.split("=")[0] for m in seen)), "watchdog feeds:", watchdogs, "exit", rc)
sys.exit(0 if ok and rc == 0 else 1)
PY

echo "package test passed: $(basename "$DEB")"
