#!/usr/bin/env bash
# The send with a suppression list of a million addresses beside the same
# send with none: one message of about 1 KB to N recipients (default
# 100,000) into Postfix's smtp-sink on 127.0.0.1, logged as a run of an
# address database (as tarvolin-cli logs every send), RUNS times each (5 by
# default), side by side in one run: the database without a list, the one
# whose list of LIST addresses (default 1,000,000) holds none of the
# recipients, and the one whose list holds every hundredth recipient (1 %).
# Each send gets a fresh copy of its database. Prints the medians and the
# ratios to the send without a list.
#
#   bench/suppressed_send_benchmark.sh [BUILD_DIR] [RECIPIENTS] [WORK_DIR]
#
# LIST=N sets the size of the list. Pin it (taskset -c 0-3) on a busy machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-100000}
work=${3:-/tmp/tarvolin-suppressed-send-bench}
list=${LIST:-1000000}
bin=$build/bin
for tool in "$bin/tarvolin-send-bench" "$bin/tarvolin-cli" "$bin/tarvolin-mkdb" /usr/sbin/smtp-sink; do
  [ -x "$tool" ] || { echo "missing $tool (build the benchmark targets; install postfix)" >&2; exit 2; }
done
. "$here/smtp_sink.sh"
mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
password=$(sed -n 's/^Password=//p' "$bin/installation.ini")
connect=";UID=;PWD=$password"

# The databases, made once by the programs themselves: an empty one, and
# one for each list (the list imported as tarvolin-cli suppress imports it).
make_db() { # NAME [CSV]
  local db=$work/$1.Mdb
  [ -f "$db" ] && return 0
  "$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$db.new" >/dev/null
  if [ $# -gt 1 ]; then
    "$bin/tarvolin-cli" suppress import "$2" --db "$db.new" >/dev/null
  fi
  mv "$db.new" "$db"
}
make_db plain
if [ ! -f "$work/none-$list.Mdb" ] || [ ! -f "$work/some-$list-$count.Mdb" ]; then
  /usr/bin/python3 - "$work" "$list" "$count" <<'PY'
import sys
work, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def others(out, n):
    for i in range(n):
        out.write('reader%07d.name@bench%d.example.cn\n' % (i, i % 97))
with open(work + '/none.csv', 'w') as out:
    out.write('email\n')
    others(out, size)
# Every hundredth recipient of the send (tarvolin-send-bench's addresses),
# in other letter case, among the others.
some = ['USER%06d@Example.TEST' % i for i in range(0, count, 100)]
with open(work + '/some.csv', 'w') as out:
    out.write('email\n')
    others(out, size - len(some))
    for address in some:
        out.write(address + '\n')
PY
  make_db "none-$list" "$work/none.csv"
  make_db "some-$list-$count" "$work/some.csv"
fi

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
calc() { /usr/bin/python3 -c "print($1)"; }
send() { # NAME: the seconds and the accepted count of one send into a fresh copy
  cp "$work/$1.Mdb" "$work/run.Mdb"
  rm -f "$work"/run.Mdb-*
  read -r _ accepted seconds _ <<<"$("$bin/tarvolin-send-bench" "$port" "$count" \
    "$work/run.Mdb" "$connect" 2>/dev/null)"
  echo "$seconds $accepted"
}
plain=() none=() some=()
for _ in $(seq "${RUNS:-5}"); do
  read -r s a <<<"$(send plain)"; plain+=("$s"); plain_accepted=$a
  read -r s a <<<"$(send "none-$list")"; none+=("$s"); none_accepted=$a
  read -r s a <<<"$(send "some-$list-$count")"; some+=("$s"); some_accepted=$a
done
p=$(median "${plain[@]}") n=$(median "${none[@]}") s=$(median "${some[@]}")
printf 'send of %d recipients, logged, medians of %d:\n' "$count" "${RUNS:-5}"
printf '  no list                          %.3f s (%d accepted)\n' "$p" "$plain_accepted"
printf '  %d suppressed, none of them      %.3f s (%d accepted): %.2f (target <= 1.2)\n' \
  "$list" "$n" "$none_accepted" "$(calc "$n / $p")"
printf '  %d suppressed, 1 %% of them       %.3f s (%d accepted): %.2f (target <= 1.2)\n' \
  "$list" "$s" "$some_accepted" "$(calc "$s / $p")"
