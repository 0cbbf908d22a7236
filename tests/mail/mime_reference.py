#!/usr/bin/python3
"""The independent reader and writer of MIME messages for the tests, on
Python's email package.

    mime_reference.py describe FILE   prints, as JSON, how the package reads
                                      the message: headers, every part in
                                      tree order, its decoded content
    mime_reference.py make FILE DIR   writes a message as another mail
                                      program would (HTML, text part, an
                                      inline picture, a Chinese-named
                                      attachment) from the files in DIR
"""
import base64
import email
import email.policy
import hashlib
import json
import sys
from email.message import EmailMessage


def describe(path):
    raw = open(path, 'rb').read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg['From']
    to = msg['To']
    parts = []
    for part in msg.walk():
        entry = {
            'content_type': part.get_content_type(),
            'charset': part.get_content_charset(),
            'transfer': part.get('Content-Transfer-Encoding'),
            'disposition': part.get_content_disposition(),
            'filename': part.get_filename(),
            'name': part.get_param('name'),
            'content_id': part['Content-ID'].strip('<>') if part['Content-ID'] else None,
            'defects': [type(d).__name__ for d in part.defects],
        }
        if not part.is_multipart():
            payload = part.get_payload(decode=True) or b''
            entry['size'] = len(payload)
            entry['sha256'] = hashlib.sha256(payload).hexdigest()
            if part.get_content_maintype() == 'text' and part.get_content_disposition() != 'attachment':
                entry['text'] = part.get_content()
        parts.append(entry)
    longest = max(len(line) for line in raw.split(b'\r\n'))
    result = {
        'subject': str(msg['Subject']),
        'from_name': sender.addresses[0].display_name if sender and sender.addresses else None,
        'from_addr': sender.addresses[0].addr_spec if sender and sender.addresses else None,
        'to_name': to.addresses[0].display_name if to and to.addresses else None,
        'to_addr': to.addresses[0].addr_spec if to and to.addresses else None,
        'has_date': msg['Date'] is not None and msg['Date'].datetime is not None,
        'message_id': msg['Message-ID'],
        'mime_version': msg['MIME-Version'],
        'defects': [type(d).__name__ for d in msg.defects],
        'header_defects': {name: [str(d) for d in msg[name].defects]
                           for name in ('From', 'To', 'Subject') if msg[name] is not None},
        'longest_line': longest,
        'bare_lf': b'\n' in raw.replace(b'\r\n', b''),
        'parts': parts,
    }
    print(json.dumps(result, ensure_ascii=False))


def make(path, folder):
    msg = EmailMessage()
    msg['Subject'] = '产品目录 2027'
    msg['From'] = '华光贸易 <sales@example.test>'
    msg['To'] = '客户 <buyer@example.test>'
    msg['Message-ID'] = '<elsewhere.1@example.test>'
    msg['Date'] = 'Thu, 24 Dec 2026 10:00:00 +0800'
    msg.set_content('您好，\n请看附件中的目录。\n')
    msg.add_alternative('<html><body><p>您好，</p><p><img src="cid:logo@example.test"></p>'
                        '</body></html>\n', subtype='html')
    picture = open(folder + '/logo.png', 'rb').read()
    msg.get_payload()[1].add_related(picture, 'image', 'png', cid='<logo@example.test>',
                                     filename='logo.png')
    attachment = open(folder + '/目录.pdf', 'rb').read()
    msg.add_attachment(attachment, 'application', 'pdf', filename='产品目录（2027）.pdf')
    open(path, 'wb').write(msg.as_bytes(policy=email.policy.SMTP))


if __name__ == '__main__':
    if sys.argv[1] == 'describe':
        describe(sys.argv[2])
    else:
        make(sys.argv[2], sys.argv[3])
