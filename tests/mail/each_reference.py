#!/usr/bin/python3
"""Prints, as one JSON object, how Python's email package reads the message
of one recipient: To's address and display name, the subject and the body.
The envelope lines that Postfix's smtp-sink writes at the top of its dumps
are taken as the envelope's recipients, not as headers."""
import email
import email.policy
import json
import sys

raw = open(sys.argv[1], 'rb').read()
rcpts = []
while raw.startswith((b'X-Client-', b'X-Helo-Args:', b'X-Mail-Args:', b'X-Rcpt-Args:')):
    line, _, raw = raw.partition(b'\n')
    if line.startswith(b'X-Rcpt-Args:'):
        rcpts.append(line.split(b'<', 1)[1].split(b'>', 1)[0].decode())
msg = email.message_from_bytes(raw, policy=email.policy.default)
to = msg['To']
print(json.dumps({
    'rcpt_tos': rcpts,
    'to': [[a.display_name, a.addr_spec] for a in to.addresses] if to else [],
    'subject': str(msg['Subject']),
    'body': msg.get_content().replace('\r\n', '\n'),
    'defects': [type(d).__name__ for d in msg.defects] +
               [str(d) for name in ('From', 'To', 'Subject') if msg[name] is not None
                for d in msg[name].defects],
}, ensure_ascii=False))
