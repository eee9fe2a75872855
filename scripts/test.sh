#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the unit and
# integration tests, then the same suite under ASan+UBSan (and the concurrency
# tests under TSan), then every fuzz target for a bounded time.
# QUICK=1 runs only the first part.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)"
if [ "${QUICK:-0}" != 1 ]; then
  bash "$root/scripts/sanitize.sh"
  bash "$root/scripts/fuzz.sh"
fi
