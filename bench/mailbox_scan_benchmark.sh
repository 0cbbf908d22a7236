#!/bin/bash
# The mailbox scan over a real Dovecot: a Maildir of MESSAGES messages (one in
# ten a bounce from the test fixtures, the rest ordinary replies of about
# 2 KB), served over IMAPS on 127.0.0.1. Times, side by side in one run,
# Python's imaplib fetching every message (EXAMINE, UID FETCH BODY.PEEK[] in
# batches of 500: the floor of a reader in a script), tarvolin-cli's first
# scan of the whole mailbox, and its next scan, which finds nothing new.
# Needs dovecot-imapd and openssl; run as root (Dovecot's files are handed to
# nobody, as the tests do).
# Usage: bench/mailbox_scan_benchmark.sh BUILD_DIR [MESSAGES] [WORK_DIR]
set -euo pipefail
build=$(realpath "${1:?usage: mailbox_scan_benchmark.sh BUILD_DIR [MESSAGES] [WORK_DIR]}")
count=${2:-10000}
work=${3:-$(mktemp -d)}
here=$(realpath "$(dirname "$0")")
mkdir -p "$work"
cd "$work"
rm -rf mail run state db
mkdir -p mail/box/cur mail/box/new mail/box/tmp run state
/usr/bin/python3 - "$here/../tests/data/bounces" "$count" mail/box/cur <<'PY'
import os, sys
fixtures, count, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bounces = [open(os.path.join(fixtures, f), 'rb').read()
           for f in sorted(os.listdir(fixtures)) if f.endswith('.eml')]
line = 'Thank you for the catalogue, we will call you next week. 谢谢您的目录。\n'
for i in range(count):
    if i % 10 == 0:
        data = bounces[(i // 10) % len(bounces)]
    else:
        data = ('From: customer%d@example.test\nTo: sales@tarvolin.test\n'
                'Subject: Re: catalogue %d\nMessage-ID: <r%d@example.test>\n'
                'MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n' % (i, i, i)
                + line * 25).encode()
    with open(os.path.join(target, '%d.%d.bench:2,S' % (1700000000 + i, i)), 'wb') as f:
        f.write(data.replace(b'\r\n', b'\n'))
PY
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "bench:{PLAIN}secret:65534:65534::$work/mail::" > passwd
cat > dovecot.conf <<CONF
protocols = imap
listen = 127.0.0.1
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
ssl = yes
ssl_cert = <$work/cert.pem
ssl_key = <$work/key.pem
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
mail_location = maildir:$work/mail/box
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = $work/passwd
}
userdb {
  driver = passwd-file
  args = $work/passwd
}
service imap-login {
  chroot =
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $port
    ssl = yes
  }
}
service anvil {
  chroot =
}
CONF
chmod 755 "$work"
chown -R nobody:nogroup mail
/usr/sbin/dovecot -F -c dovecot.conf &
dovecot=$!
trap 'kill $dovecot 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null && break
  sleep 0.1
done
"$build/bin/tarvolin-mkdb" --installation "$build/bin/installation.ini" db >/dev/null
now() { date +%s.%N; }
seconds() { /usr/bin/python3 -c "print('%.3f' % ($2 - $1))"; }
start=$(now)
/usr/bin/python3 - "$port" "$work/cert.pem" <<'PY'
import imaplib, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
box = imaplib.IMAP4_SSL('127.0.0.1', int(sys.argv[1]), ssl_context=context)
box.login('bench', 'secret')
box.select('INBOX', readonly=True)
uids = box.uid('search', None, 'ALL')[1][0].split()
read = 0
for i in range(0, len(uids), 500):
    answer = box.uid('fetch', b','.join(uids[i:i + 500]), '(BODY.PEEK[])')[1]
    read += sum(1 for part in answer if isinstance(part, tuple))
box.logout()
print('imaplib read', read, file=sys.stderr)
PY
end=$(now)
echo "imaplib $count $(seconds "$start" "$end")"
export BENCH_IMAP_PASSWORD=secret
for scan in first next; do
  start=$(now)
  "$build/bin/tarvolin-cli" mailbox scan --db db --server 127.0.0.1 --port "$port" \
    --security ssl --user bench --password-env BENCH_IMAP_PASSWORD \
    --ca-file "$work/cert.pem" > "scan-$scan.out" 2>&1 || { cat "scan-$scan.out"; exit 1; }
  end=$(now)
  echo "tarvolin-scan-$scan $count $(seconds "$start" "$end") ($(tail -1 "scan-$scan.out"))"
done
