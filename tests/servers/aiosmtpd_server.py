#!/usr/bin/python3
"""A real SMTP server for the tests: aiosmtpd on 127.0.0.1.

Options:
  --port N            port to listen on (0: any free port)
  --refuse ADDR       answer RCPT TO for ADDR with 550 (may repeat)
  --limit K           answer 452 to every recipient after K in a transaction
  --pipelining        announce PIPELINING (aiosmtpd does not by default)
  --out FILE          append one JSON line per message received

Prints "READY <port>" on standard output once it listens, then serves until
standard input closes or it is terminated. Each JSON line holds the envelope
and the message as Python's email package reads it.
"""
import argparse
import json
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP
import email
import email.policy


def describe(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg['From']
    to = msg['To']
    result = {
        'subject': str(msg['Subject']),
        'from_name': sender.addresses[0].display_name if sender and sender.addresses else None,
        'from_addr': sender.addresses[0].addr_spec if sender and sender.addresses else None,
        'to_groups': [g.display_name for g in to.groups] if to else [],
        'to_addresses': [a.addr_spec for a in to.addresses] if to else [],
        'has_date': msg['Date'] is not None and msg['Date'].datetime is not None,
        'has_message_id': msg['Message-ID'] is not None,
        'content_type': msg.get_content_type(),
        'charset': msg.get_content_charset(),
        'defects': [type(d).__name__ for d in msg.defects],
    }
    try:
        result['body'] = msg.get_content()
    except Exception as error:  # noqa: BLE001 - reported to the test
        result['body'] = None
        result['defects'].append('get_content: %s' % error)
    return result


class Handler:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.args.pipelining:
            responses.insert(1, '250-PIPELINING')
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return '550 5.1.1 <%s>: Recipient address rejected: User unknown' % address
        if self.args.limit and len(envelope.rcpt_tos) >= self.args.limit:
            return '452 4.5.3 Error: too many recipients'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        entry = {
            'helo': session.host_name,
            'mail_from': envelope.mail_from,
            'rcpt_tos': envelope.rcpt_tos,
            'raw_has_bare_lf': b'\n' in envelope.original_content.replace(b'\r\n', b''),
        }
        entry.update(describe(envelope.original_content))
        if self.args.out:
            with self.lock, open(self.args.out, 'a', encoding='utf-8') as out:
                out.write(json.dumps(entry, ensure_ascii=False) + '\n')
        return '250 Message accepted for delivery'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--refuse', action='append', default=[])
    parser.add_argument('--limit', type=int, default=0)
    parser.add_argument('--pipelining', action='store_true')
    parser.add_argument('--out')
    args = parser.parse_args()

    port = args.port
    if port == 0:
        import socket
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            port = probe.getsockname()[1]
    controller = Controller(Handler(args), hostname='127.0.0.1', port=port,
                            decode_data=False, data_size_limit=0)
    controller.start()
    print('READY %d' % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == '__main__':
    main()
