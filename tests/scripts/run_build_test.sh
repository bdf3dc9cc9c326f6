#!/usr/bin/env bash
# The build that scripts/run makes plans the two programs and the front end they embed, and no
# test or benchmark. Usage: run_build_test.sh SOURCE_FOLDER (ninja's dry run: nothing is compiled).
set -euo pipefail
root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
MURMLET_BUILD_DIR="$dir" MURMLET_BUILD_DRY_RUN=1 "$root/scripts/build" Release programs
steps=$(grep -E '^\[[0-9]+/[0-9]+\]' "$dir/build.log" || true)
fail() {
  echo "$1" >&2
  printf '%s\n' "$steps" | head -n 20 >&2
  exit 1
}
for program in Murmlet murmlet-cli; do
  grep -qE "Linking CXX executable $program\$" <<<"$steps" || fail "The build does not link $program."
done
grep -q 'Building the web front end' <<<"$steps" || fail "The build does not build the web front end."
if grep -E '(^|[ /])(tests|bench)/|_test\b|_bench\b|gtest|benchmark' <<<"$steps"; then
  fail "The build plans a test or benchmark step (above)."
fi
echo "The run build plans $(wc -l <<<"$steps") steps, none of them a test or a benchmark."
