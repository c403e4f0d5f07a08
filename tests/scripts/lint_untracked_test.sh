#!/usr/bin/env bash
# scripts/lint reads a new file as soon as it exists, before anyone adds it: in a scratch copy
# of the tree, untracked files beside the tracked ones (C++ clang-format would rewrite, an
# .mjs ESLint refuses, a header that makes two folders of src/ include one another) each make
# the quick part of the lint fail and are named in what it prints. The page's own ESLint run
# (web/, which finds its files itself) is a stub here; clang-tidy does not run.
set -uo pipefail
src=$1
scratch=$(mktemp -d /tmp/ostrel-lint-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What the quick part needs (scripts/setup and scripts/setup --page install it).
for need in "$src/web/node_modules/.bin/eslint" "$src/web/node_modules/.bin/prettier"; do
  [[ -x $need ]] || {
    echo "FAIL: $need is missing: run scripts/setup --page" >&2
    exit 1
  }
done
command -v clang-format-19 >/dev/null || {
  echo "FAIL: clang-format-19 is missing: run scripts/setup" >&2
  exit 1
}

# The tree as a checkout holds it (tracked and not-ignored files, mtimes kept), added to a
# repository of its own; the page's installed packages are the source tree's.
tree=$scratch/tree
mkdir -p "$tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$tree" || {
  echo "FAIL: cannot copy the tree" >&2
  exit 1
}
ln -s "$src/web/node_modules" "$tree/web/node_modules"
git -C "$tree" init -q && git -C "$tree" add -A || {
  echo "FAIL: cannot make the scratch repository" >&2
  exit 1
}

mkdir -p "$scratch/bin"
cat >"$scratch/bin/npm" <<'STUB'
#!/usr/bin/env bash
exit 0
STUB
chmod +x "$scratch/bin/npm"

# The new files, none of them added.
mkdir -p "$tree/tests/scratch_area" "$tree/src/core"
printf 'int  lonely( ) {return 1;}\n' >"$tree/tests/scratch_area/unformatted_test.cpp"
printf 'export const seen = 1;\ndebugger;\n' >"$tree/tests/e2e/rule_breaking_e2e.mjs"
# core includes app, which already includes core.
printf '#pragma once\n#include "app/dispatcher.h"\n' >"$tree/src/core/reaches_up.h"
[[ -z $(git -C "$tree" ls-files -- tests/scratch_area tests/e2e/rule_breaking_e2e.mjs src/core/reaches_up.h) ]] ||
  fail "the new files are tracked in the scratch copy"
grep -q '#include "core/' -r "$tree/src/app" || fail "src/app includes nothing of src/core any more: pick another pair"

out=$scratch/out
PATH=$scratch/bin:$PATH JOBS=4 bash "$tree/scripts/lint" --no-tidy >"$out" 2>&1
status=$?
((status != 0)) || fail "lint passed a tree with an unformatted, a rule-breaking and a cycle-making new file"
grep -q "tests/scratch_area/unformatted_test.cpp" "$out" || fail "clang-format did not read the new .cpp"
grep -q "rule_breaking_e2e.mjs" "$out" && grep -q "no-debugger" "$out" || fail "ESLint did not read the new .mjs"
grep -q "folders of src/ include one another: .*core.*app\|folders of src/ include one another: .*app.*core" "$out" ||
  fail "the folder graph did not read the new header"

if ((failures > 0)); then
  echo "--- lint said:" >&2
  cat "$out" >&2
  exit 1
fi
echo "lint refused each new untracked file"
