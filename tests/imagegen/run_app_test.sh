#!/usr/bin/env bash
# scripts/run-app with a stand-in program in place of ostrelai: the image provider
# stand-in is started and named by OSTRELAI_MINIMAX_API_ROOT, answers there while the
# program runs and is gone when it ends; a root the user set starts none.
#   run_app_test.sh <source dir> <provider-standin>
set -euo pipefail
src=$1
standin=$2
work=$(mktemp -d /tmp/run-app-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
build=$work/build
mkdir -p "$build/stand-ins/provider"
ln -s "$standin" "$build/stand-ins/provider/provider-standin"
cat >"$build/ostrelai" <<'STUB'
#!/usr/bin/env bash
echo "root=$OSTRELAI_MINIMAX_API_ROOT"
curl -s -X POST -H 'Authorization: Bearer sk-run-app' "$OSTRELAI_MINIMAX_API_ROOT/v2/video_generation"
echo
STUB
chmod +x "$build/ostrelai"

passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}

out=$(DISPLAY=:none PINDLE_API=http://127.0.0.1:1 PROVIDER_PORT=0 OSTRELAI_MINIMAX_API_ROOT= bash "$src/scripts/run-app" "$build")
root=$(sed -n 's/^root=//p' <<<"$out")
check "the stand-in's root is exported" '[[ $root =~ ^http://127\.0\.0\.1:[0-9]+$ ]]'
check "the stand-in answers the video probe there" 'grep -q "invalid params" <<<"$out"'
# By its state folder, which is this check's own: its freed port may already serve another
# test's server on a busy machine.
check "it is stopped when the program ends" '! pgrep -f -- "--state-dir $build/provider-state" >/dev/null'

rm -rf "$build/provider-state"
out=$(DISPLAY=:none PINDLE_API=http://127.0.0.1:1 OSTRELAI_MINIMAX_API_ROOT=http://127.0.0.1:9 bash "$src/scripts/run-app" "$build" || true)
check "a root the user set starts none" 'grep -q "^root=http://127.0.0.1:9$" <<<"$out" && [[ ! -e $build/provider-state ]]'

echo "$passed passed, $failed failed"
((failed == 0))
