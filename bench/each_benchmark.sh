#!/bin/bash
# One message per recipient into Postfix's smtp-sink: the raw stream that
# waits only for each 354, then the send core (tarvolin-each-bench) over one
# connection and, with CONNECTIONS="2 4" (say), over that many at once.
# Usage: bench/each_benchmark.sh BUILD_DIR [RECIPIENTS]
set -euo pipefail
build=${1:?usage: each_benchmark.sh BUILD_DIR [RECIPIENTS]}
count=${2:-100000}
here=$(dirname "$0")
. "$here/smtp_sink.sh"
/usr/bin/python3 "$here/each_raw_stream.py" "$port" "$count"
"$build/bin/tarvolin-each-bench" "$port" "$count"
for n in ${CONNECTIONS:-}; do
  "$build/bin/tarvolin-each-bench" "$port" "$count" "$n"
done
