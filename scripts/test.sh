#!/usr/bin/env bash
# Sets up, builds and runs every test: the fuzz targets for a bounded time
# when clang is there, then the unit and end-to-end suites through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVNEX_TESTS=ON -DVNEX_BENCH=ON
jobs=$(nproc 2>/dev/null || echo 2)
if [ -x fuzz/run.sh ] && command -v clang++ >/dev/null 2>&1 && [ "${VNEX_SKIP_FUZZ:-0}" != 1 ]; then
  fuzz/run.sh "${VNEX_FUZZ_SECONDS:-20}"
fi
# Last, so that its summary closes the output.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
