#!/bin/bash
# One message per recipient into Postfix's smtp-sink: the raw stream that
# waits only for each 354, then the send core (tarvolin-each-bench) over one
# connection and, with CONNECTIONS="2 4" (say), over that many at once; then
# Postfix's smtp-source with one recipient per message (it waits for every
# reply) and Python's smtplib sending one message each to SMTPLIB recipients
# (10,000 by default: it is slow).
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
start=$(date +%s.%N)
/usr/sbin/smtp-source -m "$count" -r 1 -l 1000 127.0.0.1:"$port" >/dev/null
end=$(date +%s.%N)
/usr/bin/python3 -c "print('smtp-source $count %.3f' % ($end - $start))"
/usr/bin/python3 "$here/each_smtplib.py" "$port" "${SMTPLIB:-10000}"
