#!/usr/bin/env bash
# Send benchmark: one message of about 1 KB to N recipients (default
# 100,000) into Postfix's smtp-sink on 127.0.0.1, sent four ways in one run:
# tarvolin (the code path of "tarvolin-cli send"), Postfix's smtp-source
# (a C client that waits for each reply), Python's smtplib, and a raw
# pipelined stream (the floor for one connection). Then the window's send
# of the same list (offscreen, logged as a run as the window logs every
# send), set against the raw stream of the same run.
# Prints recipients accepted per second and the ratios, and for the window
# its longest event-loop pause, its peak memory and what its transcript
# holds per line beyond the text. Last, the whole process: "tarvolin-cli
# send" reading the recipients from an address database (made once in
# WORK_DIR, default /tmp/tarvolin-send-bench) and writing its transcript to
# a file, beside the raw stream as a process of its own, each with its peak
# memory.
#
#   bench/send_benchmark.sh [BUILD_DIR] [RECIPIENTS] [WORK_DIR]
#
# WHOLE_PROCESS_ONLY=1 runs the whole-process row alone; WINDOW_ONLY=1 runs
# only the raw stream and the window's send (the window's row beside its
# peer); CORE_ONLY=1 runs only tarvolin-send-bench (the send core in one
# process, as the window's send runs it) and the raw stream; LOG_ONLY=1 the
# send core with its run log beside the same send without it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-100000}
work=${3:-/tmp/tarvolin-send-bench}
bin=$build/bin
for tool in "$bin/tarvolin-send-bench" "$bin/tarvolin-send-window-bench" "$bin/tarvolin-cli" \
  "$bin/tarvolin-mkdb" /usr/sbin/smtp-sink /usr/sbin/smtp-source /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool (build the benchmark targets; install postfix)" >&2; exit 2; }
done
. "$here/smtp_sink.sh"

calc() { /usr/bin/python3 -c "print($1)"; }

# The whole process needs a database of the same recipients and a mail
# document; both are made once, by the programs themselves.
mkdir -p "$work/home"
database=$work/send-$count.Mdb
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
if [ ! -f "$database" ]; then
  /usr/bin/python3 -c "
import sys
out = open(sys.argv[1], 'w')
out.write('email,company\\n')
for i in range(int(sys.argv[2])):
    out.write('user%06d@example.test,客户\\n' % i)" "$work/send-$count.csv" "$count"
  "$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$database.new" >/dev/null
  "$bin/tarvolin-cli" addr import "$work/send-$count.csv" --db "$database.new" >/dev/null
  mv "$database.new" "$database"
fi
/usr/bin/python3 -c "
import sys
sys.stdout.write('尊敬的客户：本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\\n' * 12)" >"$work/body.txt"
"$bin/tarvolin-cli" doc make --subject '新品发布：春季目录' --body-file "$work/body.txt" "$work/bench.tvl" >/dev/null

# LOG_ONLY=1: the send core with the send logged as a run of a new address
# database beside the same send without it, RUNS times each; the medians.
# Both open that database before their clock starts (as a real send has
# opened it to read its list, which derives its key): what differs is the
# log alone.
password=$(sed -n 's/^Password=//p' "$bin/installation.ini")
if [ "${LOG_ONLY:-0}" = 1 ]; then
  median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  plain=() logged=()
  for _ in $(seq "${RUNS:-5}"); do
    rm -f "$work/log.Mdb"
    "$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$work/log.Mdb" >/dev/null
    read -r _ _ seconds _ <<<"$("$bin/tarvolin-send-bench" "$port" "$count" \
      "$work/log.Mdb" ";UID=;PWD=$password" unlogged 2>/dev/null)"
    plain+=("$seconds")
    read -r _ accepted seconds _ <<<"$("$bin/tarvolin-send-bench" "$port" "$count" \
      "$work/log.Mdb" ";UID=;PWD=$password" 2>/dev/null)"
    logged+=("$seconds")
  done
  p=$(median "${plain[@]}") l=$(median "${logged[@]}")
  printf 'send core, %d recipients: %.3f s unlogged, %.3f s logged (%d accepted): %.2f (target <= 1.3)\n' \
    "$count" "$p" "$l" "$accepted" "$(calc "$l / $p")"
  exit 0
fi

if [ "${CORE_ONLY:-0}" = 1 ]; then
  core=$("$bin/tarvolin-send-bench" "$port" "$count" 2>/dev/null)
  raw=$(/usr/bin/python3 "$here/send_raw_stream.py" "$port" "$count")
  read -r _ core_accepted core_seconds _ <<<"$core"
  read -r _ raw_accepted raw_seconds _ <<<"$raw"
  printf 'send core %d of %d recipients in %.3f s, raw stream %d in %.3f s: %.2f (target >= 0.5)\n' \
    "$core_accepted" "$count" "$core_seconds" "$raw_accepted" "$raw_seconds" \
    "$(calc "$raw_seconds / $core_seconds")"
  exit 0
fi

if [ "${WHOLE_PROCESS_ONLY:-0}" != 1 ]; then
  results=()
  if [ "${WINDOW_ONLY:-0}" != 1 ]; then
    results+=("$("$bin/tarvolin-send-bench" "$port" "$count")")
    start=$(date +%s.%N)
    /usr/sbin/smtp-source -r "$count" -m 1 -l 1000 127.0.0.1:"$port" >/dev/null
    end=$(date +%s.%N)
    results+=("smtp-source $count $(calc "$end - $start")")
    results+=("$(/usr/bin/python3 "$here/send_smtplib.py" "$port" "$count")")
  fi
  results+=("$(/usr/bin/python3 "$here/send_raw_stream.py" "$port" "$count")")
  # The window logs its send as a run of its active database, as it logs
  # every send: a new database each time, so that runs do not pile up.
  rm -f "$work/window.Mdb" "$work"/window.Mdb-*
  "$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$work/window.Mdb" >/dev/null
  window=$(QT_QPA_PLATFORM=offscreen "$bin/tarvolin-send-window-bench" "$port" "$count" \
    "$work/window.Mdb" ";UID=;PWD=$password" 2>/dev/null)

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
  [ "${WINDOW_ONLY:-0}" = 1 ] && exit 0
  printf 'tarvolin / raw stream:  %.2f (target >= 0.5)\n' "$(calc "${rate[tarvolin]} / ${rate[raw]}")"
  printf 'tarvolin / smtp-source: %.1f\n' "$(calc "${rate[tarvolin]} / ${rate[smtp-source]}")"
  printf 'tarvolin / smtplib:     %.1f\n' "$(calc "${rate[tarvolin]} / ${rate[smtplib]}")"
fi

# The whole process, each in its own: wall time and peak memory. The send
# goes to a fresh copy of the database, so that the runs of earlier sends
# (each send is logged as a run of it) do not add up.
cp "$database" "$work/send-copy.Mdb"
sync "$work/send-copy.Mdb" # its first commit does not write the whole copy out
/usr/bin/time -f '%e %M' -o "$work/cli.time" "$bin/tarvolin-cli" send --db "$work/send-copy.Mdb" \
  --mail "$work/bench.tvl" --server 127.0.0.1 --port "$port" --from bench@tarvolin.test \
  --company 特沃林 >"$work/transcript.txt" 2>"$work/cli.err" || true
cli_accepted=$(sed -n 's/.*服务器接受 \([0-9]*\) 个.*/\1/p' "$work/transcript.txt" | tail -1)
read -r cli_seconds cli_kb <"$work/cli.time"
/usr/bin/time -f '%e %M' -o "$work/raw.time" /usr/bin/python3 "$here/send_raw_stream.py" \
  "$port" "$count" >"$work/raw.out"
read -r _ raw_accepted _ <"$work/raw.out"
read -r raw_seconds raw_kb <"$work/raw.time"
echo
echo "whole process, $count recipients:"
printf '%-22s %10s %9s %8s\n' process accepted seconds peak-MB
printf '%-22s %10d %9.2f %8.0f\n' "tarvolin-cli send" "${cli_accepted:-0}" "$cli_seconds" \
  "$(calc "$cli_kb / 1024")"
printf '%-22s %10d %9.2f %8.0f\n' "raw stream" "$raw_accepted" "$raw_seconds" \
  "$(calc "$raw_kb / 1024")"
printf 'tarvolin-cli / raw stream, whole process: %.2f (target >= 0.5)\n' \
  "$(calc "$raw_seconds / $cli_seconds")"
