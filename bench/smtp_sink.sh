# Sourced by the benchmark scripts: starts Postfix's smtp-sink on a free
# port of 127.0.0.1 (as nobody when run as root), sets $port, stops it when
# the script exits, and returns once it takes connections.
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
