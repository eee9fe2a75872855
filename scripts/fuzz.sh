#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, with ASan and UBSan) in build-fuzz and
# runs each one for FUZZ_SECONDS (default 10) on a scratch copy of its seed
# corpus, so the seeds in the tree stay as they are. A crash, a leak, a time-out
# or a broken check in any target fails the script; the input that did it is
# kept under build-fuzz/fuzz-artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-10}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DRESCHECK_FUZZ=ON -DRESCHECK_TESTS=OFF -DRESCHECK_BENCH=OFF >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  target="$(basename "$source" .cpp)"
  # json_reader_fuzz seeds from corpus/json, dns_reply_fuzz from corpus/dns, ...
  seeds="$root/fuzz/corpus/${target%%_*}"
  work="$scratch/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] && cp -R "$seeds/." "$work/"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$work" >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz: all targets clean"
