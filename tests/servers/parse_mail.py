#!/usr/bin/python3
"""Prints, as one JSON object, how Python's email package reads a message
file. The envelope lines that Postfix's smtp-sink writes at the top of its
dumps (X-Client-Addr, X-Helo-Args, X-Mail-Args, X-Rcpt-Args, ...) are listed,
not parsed as headers."""
import json
import sys

sys.path.insert(0, __file__.rsplit('/', 1)[0])
from aiosmtpd_server import describe  # noqa: E402

raw = open(sys.argv[1], 'rb').read()
ENVELOPE = (b'X-Client-Addr:', b'X-Client-Proto:', b'X-Helo-Args:', b'X-Mail-Args:',
            b'X-Rcpt-Args:')
rcpts = []
helo = None
mail_args = None
while raw.startswith(ENVELOPE):
    line, _, raw = raw.partition(b'\n')
    name, _, value = line.partition(b': ')
    if name == b'X-Rcpt-Args':
        rcpts.append(value.split(b'<', 1)[1].split(b'>', 1)[0].decode())
    elif name == b'X-Helo-Args':
        helo = value.decode()
    elif name == b'X-Mail-Args':
        mail_args = value.decode()
result = describe(raw)
result['rcpt_tos'] = rcpts
result['helo'] = helo
result['mail_args'] = mail_args
print(json.dumps(result, ensure_ascii=False))
