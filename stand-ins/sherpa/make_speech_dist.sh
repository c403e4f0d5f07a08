#!/usr/bin/env bash
# Writes the speech dist in the URL layout of the real hosts: the runtime archive, both
# recognition models (on the maker's host and both hubs), the local voice, and
# speech-catalogue.template.json with every file's size, digest and sources as paths
# (the server that serves the dist puts its origin in front of them).
# Usage: make_speech_dist.sh OUT_DIR STANDIN_BIN_DIR
set -euo pipefail

out=$1
bins=$2
hub_account=csukuangfj
top=sherpa-onnx-v2.0.3-linux-x64-static-slim
archive_rel=static/asr/v2.0.3-slim/$top.tar.bz2

work=$(mktemp -d "${TMPDIR:-/tmp}/speech-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
next="$work/dist"
mkdir -p "$next"

# The runtime: one top folder, bin/ with both programs, and a filler so the archive is
# large enough for the ranged transfer to run as it does against the real host.
mkdir -p "$work/$top/bin" "$work/$top/lib"
install -m 0755 "$bins/sherpa-onnx-offline-websocket-server" "$bins/sherpa-onnx-offline-tts" "$work/$top/bin/"
head -c $((17 * 1024 * 1024)) /dev/urandom > "$work/$top/lib/filler.bin"
mkdir -p "$next/$(dirname "$archive_rel")"
tar -C "$work" -cjf "$next/$archive_rel" "$top"

entries=()
# file_entry ID NAME SOURCE_PATH...: the catalogue record of one file (first source holds it).
file_entry() {
  local name=$2; shift 2
  local first=$1 size sha srcs=""
  size=$(stat -c %s "$next/$first")
  sha=$(sha256sum "$next/$first" | cut -d' ' -f1)
  for s in "$@"; do srcs+="${srcs:+,}\"/$s\""; done
  printf '{"name":"%s","size":%s,"sha256":"%s","sources":[%s]}' "$name" "$size" "$sha" "$srcs"
}

# A recognition model: its files on the maker's host, mirrored (hard links) on both hubs.
# The model file is a model of the stand-in worker's own kind (see websocket_server.cpp).
asr_model() {
  local id=$1 repo=$2 model_json=$3 tokens=$4
  local maker="static/asr/models/$id"
  local mirror="hub-mirror/$hub_account/$repo/resolve/main"
  local hub="hub/$hub_account/$repo/resolve/main"
  mkdir -p "$next/$maker" "$next/$mirror" "$next/$hub"
  printf '%s\n' "$model_json" > "$next/$maker/model.int8.onnx"
  printf '%s' "$tokens" > "$next/$maker/tokens.txt"
  local files=""
  for f in model.int8.onnx tokens.txt; do
    ln "$next/$maker/$f" "$next/$mirror/$f"
    ln "$next/$maker/$f" "$next/$hub/$f"
    files+="${files:+,}$(file_entry "$id" "$f" "$maker/$f" "$mirror/$f" "$hub/$f")"
  done
  entries+=("\"$id\":[$files]")
}

tokens=$(printf '<blk> 0\n<s> 1\n</s> 2\n')
# sensevoice: pocketsphinx's general model, for a person at the desk; paraformer: a grammar
# of the phrases the tests speak (synthetic speech defeats the general model).
asr_model sensevoice-small-int8 sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17 \
  '{"engine":"pocketsphinx"}' "$tokens"
asr_model paraformer-zh-int8 sherpa-onnx-paraformer-zh-2023-09-14 \
  '{"engine":"pocketsphinx","phrases":["open the door","close the door","turn on the light","turn off the light","what time is it"]}' "$tokens"

# The local voice, on the maker's host only.
voice="static/tts/models/ostrel-child-v2"
mkdir -p "$next/$voice"
head -c 65536 /dev/urandom > "$next/$voice/model.onnx"
printf '你 n i3\n好 h ao3\n' > "$next/$voice/lexicon_runtime.txt"
printf '_ 0\na 1\n' > "$next/$voice/tokens.txt"
printf '长\n行\n' > "$next/$voice/polyphone_words.tsv"
vfiles=""
for f in model.onnx lexicon_runtime.txt tokens.txt polyphone_words.tsv; do
  vfiles+="${vfiles:+,}$(file_entry ostrel-child-v2 "$f" "$voice/$f")"
done
entries+=("\"ostrel-child-v2\":[$vfiles]")

models=$(IFS=,; echo "${entries[*]}")
rsize=$(stat -c %s "$next/$archive_rel")
rsha=$(sha256sum "$next/$archive_rel" | cut -d' ' -f1)
printf '{"models":{%s},"runtime":{"sizeBytes":%s,"sha256":"%s","mirrors":["/%s"]}}\n' \
  "$models" "$rsize" "$rsha" "$archive_rel" > "$next/speech-catalogue.template.json"

# Replace the old dist whole, so a reader never sees half of each.
rm -rf "$out.old"
[[ -e $out ]] && mv "$out" "$out.old"
mkdir -p "$(dirname "$out")"
mv "$next" "$out"
rm -rf "$out.old"
