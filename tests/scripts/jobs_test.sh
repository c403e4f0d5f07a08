#!/usr/bin/env bash
# JOBS=n is the one knob that keeps `make test` and `make lint` to n cores: scripts/run-tests
# hands it to ctest and to clang-tidy (run after the suites, not beside them), scripts/tidy
# starts no more clang-tidy processes than it says, and a JOBS that is not a number is refused.
# The scripts run on stubs of ctest, dbus-run-session, clang-tidy and the lint, so nothing of
# the build is needed.
set -uo pipefail
src=$1
scratch=$(mktemp -d /tmp/ostrel-jobs-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A tree of run-tests beside stubs of the scripts it calls, and stubs of the tools on PATH.
mkdir -p "$scratch/tree/scripts" "$scratch/bin" "$scratch/build"
cp "$src/scripts/run-tests" "$src/scripts/tidy" "$scratch/tree/scripts/"
log=$scratch/calls
cat >"$scratch/tree/scripts/lint" <<STUB
#!/usr/bin/env bash
echo "lint \$1 JOBS=\${JOBS:-}" >>"$log"
STUB
cat >"$scratch/tree/scripts/with-keyring" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
cat >"$scratch/bin/dbus-run-session" <<'STUB'
#!/usr/bin/env bash
shift
exec "$@"
STUB
cat >"$scratch/bin/ctest" <<STUB
#!/usr/bin/env bash
echo "ctest \$*" >>"$log"
STUB
cat >"$scratch/bin/clang-tidy-19" <<'STUB'
#!/usr/bin/env bash
exit 0
STUB
chmod +x "$scratch/bin/"*
export PATH=$scratch/bin:$PATH

run_tests() {
  : >"$log"
  env "$@" bash "$scratch/tree/scripts/run-tests" "$scratch/build" >"$scratch/out" 2>&1
}

# JOBS=3: ctest gets -j 3, clang-tidy sees JOBS=3 and starts after the suites.
run_tests JOBS=3 || fail "run-tests JOBS=3 failed: $(cat "$scratch/out")"
grep -q -- "ctest .* -j 3 " "$log" || fail "ctest was not given -j 3: $(cat "$log")"
grep -q -- "lint --tidy-only JOBS=3" "$log" || fail "clang-tidy was not given JOBS=3: $(cat "$log")"
order=$(grep -o -E "^(ctest|lint --tidy-only)" "$log" | tr '\n' ' ')
[[ $order == "ctest lint --tidy-only " ]] || fail "with JOBS set, clang-tidy must run after the suites, ran: $order"

# Without JOBS: every core for ctest.
run_tests -u JOBS || fail "run-tests without JOBS failed: $(cat "$scratch/out")"
grep -q -- "ctest .* -j $(nproc) " "$log" || fail "without JOBS ctest should get -j $(nproc): $(cat "$log")"

# A JOBS that is not a number is refused before anything runs.
for bad in abc 0 -2 "2 3"; do
  if run_tests JOBS="$bad"; then fail "run-tests took JOBS='$bad'"; fi
  grep -q "JOBS must be a whole number" "$scratch/out" || fail "no clear refusal of JOBS='$bad': $(cat "$scratch/out")"
  [[ ! -s $log ]] || fail "run-tests ran something with JOBS='$bad': $(cat "$log")"
done

# scripts/tidy: as many clang-tidy processes as JOBS says, over the files it is given.
printf '[]' >"$scratch/build/compile_commands.json"
touch "$scratch/a.cpp" "$scratch/b.cpp"
for jobs in 1 2; do
  out=$(JOBS=$jobs bash "$scratch/tree/scripts/tidy" "$scratch/build" "$scratch/a.cpp" "$scratch/b.cpp" 2>&1)
  [[ $out == *"2 files in "*" s with $jobs jobs"* ]] || fail "tidy with JOBS=$jobs: $out"
done
if out=$(JOBS=many bash "$scratch/tree/scripts/tidy" "$scratch/build" "$scratch/a.cpp" 2>&1); then
  fail "tidy took JOBS=many"
fi
[[ $out == *"JOBS must be a whole number"* ]] || fail "no clear refusal of JOBS=many: $out"

if ((failures)); then exit 1; fi
echo "scripts_jobs: ok"
