#!/usr/bin/env bash
# Runs every fuzz target for a short fixed time: first over its stored corpus (the inputs
# that earlier runs found interesting, regressions included), then on fresh mutations.
# New inputs go to a scratch directory, never into the stored corpus; a crash, leak or
# time-out fails the run and leaves the input in the scratch directory's artifacts.
#
# usage: run_smoke.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build="${1:?build directory}"
seconds="${2:-15}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-smoke-XXXXXX")"
failed=()

for corpus in "$here"/corpus/*/; do
  name="$(basename "$corpus")"
  target="$build/fuzz_$name"
  [ -x "$target" ] || { echo "fuzz-smoke: $target is missing" >&2; exit 1; }
  mkdir -p "$scratch/$name/new" "$scratch/$name/artifacts"
  options=()
  [ -f "$here/dict/$name.dict" ] && options+=(-dict="$here/dict/$name.dict")
  echo "fuzz-smoke: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      "${options[@]}" -print_final_stats=1 \
      -artifact_prefix="$scratch/$name/artifacts/" "$scratch/$name/new" "$corpus" \
      >"$scratch/$name/log" 2>&1; then
    failed+=("$name")
    tail -n 60 "$scratch/$name/log" >&2
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$scratch/$name/log" | sed "s/^/  $name /"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz-smoke: FAILED: ${failed[*]} (inputs kept in $scratch)" >&2
  exit 1
fi
rm -rf "$scratch"
echo "fuzz-smoke: all targets passed"
