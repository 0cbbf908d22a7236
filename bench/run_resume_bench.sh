#!/usr/bin/env bash
# Resume benchmark: "tarvolin-cli run resume" of a run of N recipients
# (default 1,000,000) of which all but the last 1,000 are 已接受, into
# Postfix's smtp-sink on 127.0.0.1. Prints, for each of RUNS resumes (5 by
# default, each of a fresh copy of the database), the time from the start of
# the process to its first MAIL command on the wire (by strace's clock), and
# the whole process's time; then their medians.
#
#   bench/run_resume_bench.sh [BUILD_DIR] [RECIPIENTS] [WORK_DIR]
#
# The database is made once in WORK_DIR (default /tmp/tarvolin-resume-bench):
# the addresses imported by the program, the run made by a real send of all
# of them, then its last 1,000 recipients set back to 待发 in its record of
# where all stand.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-1000000}
work=${3:-/tmp/tarvolin-resume-bench}
bin=$build/bin
for tool in "$bin/tarvolin-cli" "$bin/tarvolin-mkdb" /usr/sbin/smtp-sink /usr/bin/strace \
  /usr/bin/python3; do
  [ -x "$tool" ] || { echo "missing $tool (build the project; install postfix, strace, python3)" >&2; exit 2; }
done
. "$here/smtp_sink.sh"

mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
base=$work/resume-$count-v2.Mdb
if [ ! -f "$base" ]; then
  /usr/bin/python3 -c "
import sys
out = open(sys.argv[1], 'w')
out.write('email,company\\n')
for i in range(int(sys.argv[2])):
    out.write('user%07d@example.test,客户\\n' % i)" "$work/list.csv" "$count"
  printf '尊敬的客户：欢迎来电洽谈。\n' >"$work/body.txt"
  "$bin/tarvolin-cli" doc make --subject '续发测试' --body-file "$work/body.txt" "$work/mail.tvl" >/dev/null
  "$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$base.new" >/dev/null
  "$bin/tarvolin-cli" addr import "$work/list.csv" --db "$base.new" >/dev/null
  "$bin/tarvolin-cli" send --db "$base.new" --mail "$work/mail.tvl" --server 127.0.0.1 \
    --port "$port" --from bench@tarvolin.test --company 特沃林 >/dev/null
  # One more record of changes after the send's (in the journal's encoding):
  # its last 1,000 recipients back to 待发, as never tried.
  /usr/bin/python3 - "$base.new" "$count" 1000 <<'PY'
import sqlite3, struct, sys, zlib
path, count, left = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(path)
(seq,) = db.execute("SELECT coalesce(max(seq), 0) FROM SendRunChange WHERE run = 1").fetchone()
assert seq > 0, "the send left no record of its changes"
stretch = struct.pack('<qqBBqi', count - left, count - 1, 0, 0, 0, 0) + struct.pack('<II', 0, 0)
body = b'C' + struct.pack('<QI', 0, 1) + stretch
frame = struct.pack('<II', len(body), zlib.crc32(body)) + body
db.execute("INSERT INTO SendRunChange (run, seq, data) VALUES (1, ?, ?)", (seq + 1, frame))
db.execute("UPDATE SendRunCounts SET accepted = accepted - ?, waiting = waiting + ? WHERE run = 1",
           (left, left))
db.commit()
PY
  mv "$base.new" "$base"
fi

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
firsts=() totals=()
for _ in $(seq "${RUNS:-5}"); do
  cp "$base" "$work/resume.Mdb"
  sync "$work/resume.Mdb" # its first commit does not write the whole copy out
  /usr/bin/strace -f -tt -e trace=execve,sendto -o "$work/resume.trace" \
    "$bin/tarvolin-cli" run resume 1 --db "$work/resume.Mdb" --server 127.0.0.1 --port "$port" \
    >"$work/resume.out" 2>&1 || true
  read -r first total <<<"$(/usr/bin/python3 -c "
import sys
def seconds(line):
    h, m, s = line.split()[1].split(':')
    return int(h) * 3600 + int(m) * 60 + float(s)
lines = open(sys.argv[1]).read().splitlines()
start = seconds(next(l for l in lines if 'execve(' in l and 'tarvolin-cli' in l))
mail = seconds(next(l for l in lines if 'sendto(' in l and 'MAIL FROM' in l))
end = seconds(lines[-1])
print('%.3f %.3f' % (mail - start, end - start))" "$work/resume.trace")"
  firsts+=("$first") totals+=("$total")
  printf 'resume: first MAIL after %.3f s, process %.3f s\n' "$first" "$total"
done
printf 'run resume of %d recipients, 1000 left: first message after %.3f s (target <= 1), whole %.3f s (medians of %d)\n' \
  "$count" "$(median "${firsts[@]}")" "$(median "${totals[@]}")" "${RUNS:-5}"
grep -q 'MAIL FROM' "$work/resume.trace" || { echo "no message went out:" >&2; tail -5 "$work/resume.out" >&2; }
