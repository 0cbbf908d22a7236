#!/usr/bin/env bash
# Installs what is missing, builds Tarvolin and starts it. Arguments go to
# the program (a mail document to open).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
exec "${TARVOLIN_BUILD_DIR:-$top/build}/bin/tarvolin" "$@"
