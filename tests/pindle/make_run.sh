#!/usr/bin/env bash
# `make run`'s start under Xvfb: the stand-in starts, PINDLE_API reaches the program, and
# the program's start-up sweep leaves the stand-in running until the program ends.
#   make_run.sh <source root> <build dir>
set -euo pipefail
root=$1
build=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(HOME=$home XDG_DATA_HOME=$home/.local/share GDK_BACKEND=x11 NO_COLOR=1 PINDLE_PORT=0 PINDLE_STATE=$home/pindle PROVIDER_PORT=0 PROVIDER_STATE=$home/provider \
      xvfb-run -a bash "$root/scripts/run-app" "$build" --smoke-test=3 2>&1) || {
  echo "$out"
  echo "FAIL the program under run-app did not end with status 0"
  exit 1
}
echo "$out" | tail -20
fail=0
grep -q "run-app: companion stand-in on http://127.0.0.1:[0-9]" <<<"$out" || { echo "FAIL no stand-in address"; fail=1; }
if grep -q "ended before the program did" <<<"$out"; then echo "FAIL the stand-in did not survive the start-up"; fail=1; fi
grep -q "pindle-standin listening on http://127.0.0.1:" "$home/pindle/standin.log" || { echo "FAIL no listening line"; fail=1; }
if pgrep -f -- "--state-dir $home/pindle" >/dev/null; then echo "FAIL the stand-in outlived the program"; fail=1; fi
[[ $fail == 0 ]] && echo "ok   make run: stand-in started, survived the start-up sweep, stopped with the program"

# MODEL_URL: the user's model server goes first into the catalogue with the models it lists.
"$build/stand-ins/model/model-standin" --state-dir "$home/model" --model local-a --model local-b >"$home/model.log" 2>&1 &
model_pid=$!
trap 'kill $model_pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do [[ -s $home/model/port ]] && break; sleep 0.1; done
model_url="http://127.0.0.1:$(cat "$home/model/port")/v1"
out=$(HOME=$home XDG_DATA_HOME=$home/.local/share GDK_BACKEND=x11 NO_COLOR=1 PINDLE_PORT=0 PINDLE_STATE=$home/pindle PROVIDER_PORT=0 PROVIDER_STATE=$home/provider \
      MODEL_URL=$model_url xvfb-run -a bash "$root/scripts/run-app" "$build" --smoke-test=3 2>&1) || {
  echo "$out"
  echo "FAIL the program under run-app with MODEL_URL did not end with status 0"
  exit 1
}
if grep -q "local model $model_url offered first (2 models)" "$home/pindle/standin.log" &&
   grep -q "first run offers your model server $model_url first" <<<"$out"; then
  echo "ok   make run MODEL_URL=…: the model server is offered first with the models it lists"
else
  echo "$out" | tail -5
  tail -5 "$home/pindle/standin.log"
  echo "FAIL MODEL_URL did not reach the catalogue"
  fail=1
fi
bad=$(MODEL_URL=ftp://x bash "$root/scripts/run-app" "$build" 2>&1 || true)
grep -q "MODEL_URL must start with http:// or https://" <<<"$bad" || { echo "FAIL a bad MODEL_URL was not refused: $bad"; fail=1; }
exit $fail
