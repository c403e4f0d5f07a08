#!/usr/bin/env bash
# scripts/tidy's cache never hides a finding: on a scratch file and header with the real
# compiler and clang-tidy, a clean file is checked once and then taken from the cache; a
# finding brought in by a changed header, a changed compile command or a changed
# .clang-tidy is found again; a finding is printed on every run (only clean results are
# kept); OSTREL_TIDY_CACHE=0 checks again.
set -uo pipefail
src=$1
scratch=$(mktemp -d /tmp/ostrel-tidy-cache-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
mkdir -p "$scratch/tree/scripts" "$scratch/build"
cp "$src/scripts/tidy" "$scratch/tree/scripts/"
cd "$scratch"
cat >.clang-tidy <<'CFG'
Checks: '-*,bugprone-use-after-move'
WarningsAsErrors: '*'
HeaderFilterRegex: '.*'
CFG
cat >probe.h <<'H'
#pragma once
#include <string>
inline std::string probe_value() { return "x"; }
H
cat >probe.cpp <<'CPP'
#include "probe.h"
int probe_size() { return static_cast<int>(probe_value().size()); }
CPP
compile_db() {
  printf '[{"directory": "%s", "command": "c++ -std=c++20 %s -c probe.cpp -o probe.o", "file": "probe.cpp"}]' \
    "$scratch" "$1" >build/compile_commands.json
}
compile_db ""
tidy() {
  env "$@" JOBS=1 bash "$scratch/tree/scripts/tidy" "$scratch/build" "$scratch/probe.cpp" >out 2>&1
}
expect() {  # expect <pass|fail> <clean-from-cache count> <what>
  local rc=$1 hits=$2 what=$3 status=0
  tidy "${env_args[@]}" || status=$?
  if [[ $rc == pass ]] && ((status != 0)); then fail "$what: tidy failed: $(cat out)"; fi
  if [[ $rc == fail ]] && ((status == 0)); then fail "$what: the finding was hidden: $(cat out)"; fi
  if [[ $rc == fail ]] && ! grep -q "bugprone-use-after-move" out; then fail "$what: no finding printed: $(cat out)"; fi
  if [[ -n $hits ]] && ! grep -q "; $hits clean in an earlier run and unchanged)" out; then
    fail "$what: expected $hits from the cache: $(cat out)"
  fi
}
env_args=()
expect pass 0 "first run"
expect pass 1 "second run, nothing changed"

# A finding that only a changed header brings in.
cp probe.h probe.h.clean
cat >probe.h <<'H'
#pragma once
#include <string>
#include <utility>
inline std::string probe_value() {
  std::string a = "x";
  std::string b = std::move(a);
  return a + b;
}
H
expect fail 0 "header changed"
expect fail 0 "header still wrong: a finding is never kept"
cp probe.h.clean probe.h
expect pass 1 "header back as it was"

# The same in the file itself, behind a NOLINT that is then taken away.
cp probe.cpp probe.cpp.clean
cat >>probe.cpp <<'CPP'
#include <utility>
int probe_moved() {
  std::string a = "x";
  std::string b = std::move(a);
  return static_cast<int>(a.size() + b.size());  // NOLINT(bugprone-use-after-move)
}
CPP
expect pass 0 "finding silenced by NOLINT"
expect pass 1 "silenced, unchanged"
sed -i 's|  // NOLINT(bugprone-use-after-move)||' probe.cpp
expect fail 0 "NOLINT removed"
cp probe.cpp.clean probe.cpp

# A macro from the compile command that turns the finding on.
cat >>probe.cpp <<'CPP'
#include <utility>
#ifdef PROBE_MOVE
int probe_moved() {
  std::string a = "x";
  std::string b = std::move(a);
  return static_cast<int>(a.size() + b.size());
}
#endif
CPP
expect pass 0 "macro off"
compile_db "-DPROBE_MOVE"
expect fail 0 "macro on in the compile command"
compile_db ""
expect pass 1 "macro off again"

# Another check in .clang-tidy: nothing is taken from the cache.
sed -i "s|bugprone-use-after-move'|bugprone-use-after-move,bugprone-sizeof-expression'|" .clang-tidy
expect pass 0 ".clang-tidy changed"
expect pass 1 ".clang-tidy unchanged since"
env_args=(OSTREL_TIDY_CACHE=0)
tidy "${env_args[@]}" || fail "cache off: tidy failed: $(cat out)"
grep -q "cache not used" out || fail "cache off: $(cat out)"

if ((failures)); then exit 1; fi
echo "scripts_tidy_cache: ok"
