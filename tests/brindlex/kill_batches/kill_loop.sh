#!/usr/bin/env bash
# Kills a seven-change configuration batch with SIGKILL at random instants; after each
# kill the recovery of the next start must leave config.toml byte-identical to the
# pre-batch or the post-batch content and no temporary file or batch record behind.
#   kill_loop.sh <kill_batch_program> <brindlex daemon> <trials>
# Prints "old=N new=N mixed=N leftovers=N"; fails when mixed or leftovers is not 0.
set -u
program=$1
daemon=$2
trials=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kill-batches.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"

now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }

# Reference runs, uncounted: the post-batch bytes, and how long a batch takes here (the
# shortest of three, so that one slow start on a busy machine does not stretch the window).
duration=
for r in 1 2 3; do
  ref=$work/ref$r/config
  "$program" seed "$ref" || { echo "seed failed"; exit 1; }
  cp "$ref/config.toml" "$work/before.toml"
  start=$(now_us)
  "$program" batch "$ref" "$daemon" || { echo "reference batch failed"; exit 1; }
  took=$(( $(now_us) - start ))
  [[ -z $duration || $took -lt $duration ]] && duration=$took
  if [[ $r -gt 1 ]] && ! cmp -s "$ref/config.toml" "$work/after.toml"; then
    echo "two batches from the same start gave different files"; exit 1
  fi
  cp "$ref/config.toml" "$work/after.toml"
done
if cmp -s "$work/before.toml" "$work/after.toml"; then echo "the batch changed nothing"; exit 1; fi
# Kill instants reach a little past the usual end, so that some batches finish.
window=$(( duration * 13 / 10 + 1 ))

old=0 new=0 mixed=0 leftovers=0
declare -A recoveries=()
for ((i = 1; i <= trials; i++)); do
  dir=$work/t$i/config
  "$program" seed "$dir" || { echo "seed failed"; exit 1; }
  "$program" batch "$dir" "$daemon" >/dev/null 2>&1 &
  pid=$!
  delay=$(( (RANDOM * 32768 + RANDOM) % window ))
  sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if ! outcome=$("$program" recover "$dir" 2>&1); then
    echo "trial $i: recovery failed: $outcome"
  fi
  recoveries[$outcome]=$(( ${recoveries[$outcome]:-0} + 1 ))
  if cmp -s "$dir/config.toml" "$work/before.toml"; then
    old=$((old + 1))
  elif cmp -s "$dir/config.toml" "$work/after.toml"; then
    new=$((new + 1))
  else
    mixed=$((mixed + 1))
    echo "trial $i (kill after ${delay} us, recovery: $outcome): config.toml is neither before nor after"
    cp "$dir/config.toml" "${KILL_BATCHES_KEEP:-$work}/mixed-$i.toml" 2>/dev/null
  fi
  left=$(cd "$dir" && { find . -maxdepth 1 -name '.config.toml*'; find . -name '*.tmp*'; } | sort -u)
  if [[ -n $left ]]; then
    leftovers=$((leftovers + 1))
    echo "trial $i (kill after ${delay} us): left behind:" $left
  fi
  rm -rf "$work/t$i"
done

echo "recoveries:" $(for k in "${!recoveries[@]}"; do echo "$k=${recoveries[$k]}"; done | sort -V)
echo "batch ${duration} us; trials=$trials old=$old new=$new mixed=$mixed leftovers=$leftovers"
[[ $mixed -eq 0 && $leftovers -eq 0 ]]
