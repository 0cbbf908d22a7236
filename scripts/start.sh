#!/usr/bin/env bash
# Installs what is missing, builds Tarvolin and starts it. Arguments go to
# the program (a mail document to open). Only the program is built: set
# TARVOLIN_BUILD_TESTS=ON or TARVOLIN_BUILD_BENCHMARKS=ON (both for the
# benchmarks) to build the tests or the benchmarks as well; scripts/test.sh
# builds everything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DTARVOLIN_BUILD_TESTS="${TARVOLIN_BUILD_TESTS:-OFF}" \
  -DTARVOLIN_BUILD_BENCHMARKS="${TARVOLIN_BUILD_BENCHMARKS:-OFF}"
exec "${TARVOLIN_BUILD_DIR:-$top/build}/bin/tarvolin" "$@"
