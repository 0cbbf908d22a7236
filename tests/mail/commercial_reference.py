#!/usr/bin/python3
"""Prints, as one JSON object, how Python's email package reads a commercial
message (a mail file or an smtp-sink dump): its subject, the List-Unsubscribe
header as it stands and its mailto URL taken apart by urllib (RFC 6068: the
address and the subject, percent-decoded as UTF-8), and the decoded text of
every text/plain and text/html part."""
import email
import email.policy
import json
import re
import sys
import urllib.parse

raw = open(sys.argv[1], 'rb').read()
rcpts = []
while raw.startswith((b'X-Client-', b'X-Helo-Args:', b'X-Mail-Args:', b'X-Rcpt-Args:')):
    line, _, raw = raw.partition(b'\n')
    if line.startswith(b'X-Rcpt-Args:'):
        rcpts.append(line.split(b'<', 1)[1].split(b'>', 1)[0].decode())
msg = email.message_from_bytes(raw, policy=email.policy.default)
header = msg.get_all('List-Unsubscribe') or []
unsubscribe = None
if len(header) == 1:
    found = re.fullmatch(r'\s*<([^<>]*)>\s*', str(header[0]))
    if found:
        url = urllib.parse.urlsplit(found.group(1))
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True, errors='strict')
        unsubscribe = {
            'scheme': url.scheme,
            'address': urllib.parse.unquote(url.path, errors='strict'),
            'subject': query.get('subject', [None])[0],
            'keys': sorted(query),
        }
texts, htmls = [], []
for part in msg.walk():
    if part.is_multipart() or part.get_content_disposition() == 'attachment':
        continue
    if part.get_content_type() == 'text/plain':
        texts.append(part.get_content().replace('\r\n', '\n'))
    elif part.get_content_type() == 'text/html':
        htmls.append(part.get_content().replace('\r\n', '\n'))
print(json.dumps({
    'rcpt_tos': rcpts,
    'subject': str(msg['Subject']),
    'list_unsubscribe': [str(h) for h in header],
    'unsubscribe': unsubscribe,
    'texts': texts,
    'htmls': htmls,
    'longest_line': max(len(line) for line in raw.split(b'\r\n')),
    'defects': [type(d).__name__ for d in msg.defects] +
               [str(d) for name in ('From', 'To', 'Subject', 'List-Unsubscribe')
                if msg[name] is not None for d in msg[name].defects],
}, ensure_ascii=False))
