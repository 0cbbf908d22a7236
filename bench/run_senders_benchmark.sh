#!/usr/bin/env bash
# A run of N recipients (default 200,000) on a private PostgreSQL server,
# sent by one, two and four `tarvolin-cli run work` processes at once into
# one smtp-sink: the wall time of each, from the first process started to
# the last one ended.
#
#   bench/run_senders_benchmark.sh BUILD_BIN_DIR [RECIPIENTS] [PORT]
#
# Runs the server as the user postgres when run as root. Every run starts
# from the same list: run 1 is made by `tarvolin-cli send`, the others are
# copies of it made on the server.
set -euo pipefail
bin=$(cd "$1" && pwd)
count=${2:-200000}
port=${3:-54231}
sink_port=$((port + 1))
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d)
trap 'kill $sink 2>/dev/null || true; as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
chmod 777 "$work"
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

as_pg "$pgbin/initdb" -D "$work/data" -U bench --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c fsync=off" start >/dev/null
psql() { command psql -q -X -h 127.0.0.1 -p "$port" -U bench "$@"; }
psql -d postgres -c "CREATE DATABASE runs"
url="postgresql://bench@127.0.0.1:$port/runs?sslmode=disable"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
mkdir -p "$HOME"
cd "$HOME"
"$bin/tarvolin-mkdb" --installation "$bin/installation.ini" "$url" >/dev/null
printf 'Hello from the run\n' > body.txt
"$bin/tarvolin-cli" doc make --subject Hi --body-file body.txt m.tvl >/dev/null
psql -d runs -c "INSERT INTO MailList (email, company, product) SELECT 'u' || i || '@example.test', 'C' || i, '' FROM generate_series(1, $count) i"

/usr/sbin/smtp-sink -u nobody 127.0.0.1:$sink_port 1000 &
sink=$!
sleep 0.5

server=(--server 127.0.0.1 --port "$sink_port")
# Run 1: made and sent by send itself, one sender.
start=$(date +%s.%N)
"$bin/tarvolin-cli" send --mail m.tvl --db "$url" --from s@example.test --company Co "${server[@]}" >/dev/null
end=$(date +%s.%N)
echo "senders 1 (send): $(echo "$end - $start" | bc) s"

next=2
for senders in 1 2 4; do
    psql -d runs -c "INSERT INTO SharedRun (id, created_ms, subject, body, document_path, server, port, security, login, sender, company, total) SELECT $next, created_ms, subject, body, document_path, server, port, security, login, sender, company, total FROM SharedRun WHERE id = 1; INSERT INTO SharedRunRecipient (run, position, address, company, scope) SELECT $next, position, address, company, scope FROM SharedRunRecipient WHERE run = 1; ANALYZE SharedRunRecipient"
    start=$(date +%s.%N)
    pids=()
    for ((i = 0; i < senders; i++)); do
        "$bin/tarvolin-cli" run work "$next" --db "$url" "${server[@]}" >/dev/null &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    end=$(date +%s.%N)
    accepted=$(psql -d runs -t -A -c "SELECT count(*) FROM SharedRunRecipient WHERE run = $next AND state = 1")
    echo "senders $senders (run work): $(echo "$end - $start" | bc) s, accepted $accepted of $count"
    next=$((next + 1))
done
