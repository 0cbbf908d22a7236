#!/usr/bin/env bash
# Send benchmark: one message of about 1 KB to N recipients (default
# 100,000) into Postfix's smtp-sink on 127.0.0.1, sent four ways in one run:
# tarvolin (the code path of "tarvolin-cli send"), Postfix's smtp-source
# (a C client that waits for each reply), Python's smtplib, and a raw
# pipelined stream (the floor for one connection). Then the window's send
# of the same list (offscreen), set against the raw stream of the same run.
# Prints recipients accepted per second and the ratios, and for the window
# its longest event-loop pause, its peak memory and what its transcript
# holds per line beyond the text.
#
#   bench/send_benchmark.sh [BUILD_DIR] [RECIPIENTS] [window]
#
# With "window" only the raw stream and the window's send run (the window's
# row of a million recipients, side by side with its peer).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-100000}
only=${3:-}
bin=$build/bin
for tool in "$bin/tarvolin-send-bench" "$bin/tarvolin-send-window-bench" /usr/sbin/smtp-sink /usr/sbin/smtp-source; do
  [ -x "$tool" ] || { echo "missing $tool (build the benchmark targets; install postfix)" >&2; exit 2; }
done
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_args=()
[ "$(id -u)" -eq 0 ] && user_args=(-u nobody)
/usr/sbin/smtp-sink "${user_args[@]}" -c 127.0.0.1:"$port" 100 >/dev/null &
sink=$!
trap 'kill $sink 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null && break
  sleep 0.05
done

calc() { /usr/bin/python3 -c "print($1)"; }

results=()
if [ "$only" != window ]; then
  results+=("$("$bin/tarvolin-send-bench" "$port" "$count")")
  start=$(date +%s.%N)
  /usr/sbin/smtp-source -r "$count" -m 1 -l 1000 127.0.0.1:"$port" >/dev/null
  end=$(date +%s.%N)
  results+=("smtp-source $count $(calc "$end - $start")")
  results+=("$(/usr/bin/python3 "$here/send_smtplib.py" "$port" "$count")")
fi
results+=("$(/usr/bin/python3 "$here/send_raw_stream.py" "$port" "$count")")
window=$(QT_QPA_PLATFORM=offscreen "$bin/tarvolin-send-window-bench" "$port" "$count" 2>/dev/null)

printf '%-12s %10s %9s %14s\n' client accepted seconds recipients/s
declare -A rate
for line in "${results[@]}"; do
  read -r name accepted seconds _ <<<"$line"
  rate[$name]=$(calc "$accepted / $seconds")
  printf '%-12s %10d %9.3f %14.0f\n' "$name" "$accepted" "$seconds" "${rate[$name]}"
done
read -r _ waccepted wseconds wgap _ wrss wline <<<"$window"
rate[window]=$(calc "$waccepted / $wseconds")
printf '%-12s %10d %9.3f %14.0f  (%s %s %s)\n' window "$waccepted" "$wseconds" "${rate[window]}" "$wgap" "$wrss" "$wline"
printf 'window / raw stream:    %.2f (target >= 0.5; window %.3f s, raw %.3f s)\n' \
  "$(calc "${rate[window]} / ${rate[raw]}")" "$wseconds" "$(calc "$count / ${rate[raw]}")"
[ "$only" = window ] && exit 0
printf 'tarvolin / raw stream:  %.2f (target >= 0.5)\n' "$(calc "${rate[tarvolin]} / ${rate[raw]}")"
printf 'tarvolin / smtp-source: %.1f\n' "$(calc "${rate[tarvolin]} / ${rate[smtp-source]}")"
printf 'tarvolin / smtplib:     %.1f\n' "$(calc "${rate[tarvolin]} / ${rate[smtplib]}")"
