#!/bin/sh
# The shipped shared objects hold no test double and no test hook (their
# symbol tables, local symbols included, name none), and the module's dynamic
# surface is its two entry points. Usage: check_shipped_symbols.sh BIN_DIR
set -eu
bin="$1"
status=0
for lib in libLogMgr.so librlogger.so libKRY64.so libMessageBroker.so; do
  if [ ! -f "$bin/$lib" ]; then
    echo "$lib: missing from $bin"
    status=1
    continue
  fi
  found=$(nm -C "$bin/$lib" |
    grep -E 'Fake|ForTesting|MemoryRegistryStore|StaticDriveTable|Recording(DebugOutput|EventLog)|FixedComputerName|qvtest::' ||
    true)
  if [ -n "$found" ]; then
    echo "$lib holds test code:"
    echo "$found"
    status=1
  fi
done
exports=$(nm -D --defined-only "$bin/libLogMgr.so" | awk 'NF == 3 && $2 ~ /^[TDBRViuW]$/ {print $3}' | sort | tr '\n' ' ')
if [ "$exports" != "Execute ReturnAPIInterfaceVersion " ]; then
  echo "libLogMgr.so exports: $exports"
  status=1
fi
exit $status
