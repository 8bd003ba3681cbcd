#!/usr/bin/env bash
# The CI workflows as GitHub reads them: every file of .github/workflows
# validates against GitHub's workflow schema (action-validator, an npm package
# that carries the schema; installed by scripts/setup.sh from the lock file
# beside this script), every repository script a step runs exists, and the
# validator does refuse a broken workflow.
#   check_workflows.sh REPO
set -u
repo=$1
validator=$(dirname "$0")/node_modules/@action-validator/cli/cli.mjs
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$validator" ] || fail "no validator at $validator: run scripts/setup.sh"

count=0
for workflow in "$repo"/.github/workflows/*.yml "$repo"/.github/workflows/*.yaml; do
  [ -e "$workflow" ] || continue
  out=$(node "$validator" "$workflow" 2>&1) || fail "$workflow does not validate: $out"
  for script in $(grep -o 'scripts/[A-Za-z0-9_.-]*' "$workflow" | sort -u); do
    [ -f "$repo/$script" ] || fail "$workflow runs $script, which does not exist"
  done
  count=$((count + 1))
done
[ $count -gt 0 ] || fail "no workflows in $repo/.github/workflows"

node "$validator" "$(dirname "$0")/broken.yml" >/dev/null 2>&1 && fail "the validator accepts broken.yml"
echo "$count workflows valid"
