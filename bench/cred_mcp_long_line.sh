#!/usr/bin/env bash
# One request line of 64 MiB (refused) followed by a ping, fed to the built
# ostrel-cred-mcp: prints the wall time and the peak resident memory of the run.
# Usage: bash bench/cred_mcp_long_line.sh [build] [MiB]
# BENCH_QUICK=1: a line of 1 MiB.
set -euo pipefail
build=${1:-build}
if [ "${BENCH_QUICK:-}" = 1 ]; then mib=${2:-1}; else mib=${2:-64}; fi
bin="$build/runtime/cred-mcp/ostrel-cred-mcp"
[ -x "$bin" ] || { echo "no $bin: build the program first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  printf '{"id":1,"method":"ping","pad":"'
  head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' a
  printf '"}\n{"id":2,"method":"ping"}\n'
} > "$work/input"
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "line ${mib} MiB: %e s wall, %M kB peak resident" \
    "$bin" --data-dir "$work/data" < "$work/input" > "$work/out" 2> "$work/err" || true
  tail -n 1 "$work/err"
else
  start=$(date +%s.%N)
  "$bin" --data-dir "$work/data" < "$work/input" > "$work/out" 2>/dev/null || true
  echo "line ${mib} MiB: $(echo "$(date +%s.%N) - $start" | bc) s wall"
fi
echo "answers:"
cat "$work/out"
