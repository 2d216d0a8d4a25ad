#!/usr/bin/env bash
# systemd-analyze verify on every unit file of the packages, with the paths
# of their executables pointed at the built binaries (verify insists that
# ExecStart names an executable). Exits 77 (skipped) without systemd-analyze.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BIN=${QV_BIN_DIR:?QV_BIN_DIR names the folder of the built binaries}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# Units need their executables: the collector's may not be built here.
[ -x "$BIN/qvcollect" ] && QVCOLLECT=$BIN/qvcollect || QVCOLLECT=/bin/true
units=()
for unit in "$SRC"/packaging/*/*.service; do
  name=$(basename "$unit")
  sed -e "s|/usr/sbin/qvagent|$BIN/qvagent|" -e "s|/usr/bin/qvcollect|$QVCOLLECT|" \
      -e "s|^EnvironmentFile=|EnvironmentFile=-|" "$unit" >"$TMP/$name"
  units+=("$TMP/$name")
done
# verify prints a finding per problem and exits non-zero on any.
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "${units[@]}" 2>&1) || {
  echo "$out"
  echo "FAIL: systemd-analyze verify"
  exit 1
}
if [ -n "$out" ]; then
  echo "$out"
  echo "FAIL: systemd-analyze verify reported findings"
  exit 1
fi
echo "systemd-analyze verify accepts ${#units[@]} unit(s)"
