#!/usr/bin/env bash
# Installs what is missing, builds Tarvolin with its tests and benchmarks,
# warnings as errors, and runs every test through CTest. Exits non-zero when
# any test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DTARVOLIN_WERROR=ON -DTARVOLIN_BUILD_TESTS=ON -DTARVOLIN_BUILD_BENCHMARKS=ON
cd "${TARVOLIN_BUILD_DIR:-$top/build}"
ctest --output-on-failure -j"$(nproc)" "$@"
