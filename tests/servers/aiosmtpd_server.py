#!/usr/bin/python3
"""A real SMTP server for the tests: aiosmtpd on 127.0.0.1.

Options:
  --port N            port to listen on (0: any free port)
  --host ADDR         address to listen on (default 127.0.0.1)
  --refuse ADDR       answer RCPT TO for ADDR with 550 (may repeat)
  --defer ADDR        answer RCPT TO for ADDR with 450 (may repeat)
  --envelopes FILE    append one JSON line of the recipients of each message,
                      written through before the message is accepted
  --rcpt-log FILE     append one line for each recipient accepted, written
                      through before the reply
  --limit K           answer 452 to every recipient after K in a transaction
  --pipelining        announce PIPELINING (aiosmtpd does not by default)
  --out FILE          append one JSON line per message received
  --cert FILE --key FILE
                      the server's certificate chain and key (PEM)
  --tls MODE          starttls: offer STARTTLS; implicit: TLS from the first byte
  --user NAME --password TEXT
                      require AUTH with these credentials (PLAIN and LOGIN)
  --no-plain          offer AUTH LOGIN only
  --inject TEXT       send TEXT (CR LF added) in the same write as the 220
                      reply to STARTTLS, before the handshake
  --arrivals FILE     append one JSON line for each message accepted: the
                      time it was accepted (seconds since 1970), the client's
                      port (one for each connection) and its recipients
  --most-per-connection K
                      answer MAIL FROM with "550 Connection frequency limited"
                      once K messages came on the connection, as QQ Mail does
  --answer-rcpt N=TEXT
                      answer the Nth RCPT TO the server gets (from 1) with TEXT
                      (may repeat): a provider's limit or refusal on cue
  --answer-data N=TEXT
                      answer the end of the Nth message with TEXT (may repeat)
  --most-recipients N answer RCPT TO with "550 RP:TRC" once N recipients were
                      accepted in all, as NetEase does at its day's count

Prints "READY <port>" on standard output once it listens, then serves until
standard input closes or it is terminated. Each JSON line holds the envelope
and the message as Python's email package reads it.
"""
import argparse
import base64
import json
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult
import ssl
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
        # What the parser found wrong in each address and subject header.
        'header_defects': {name: [str(d) for d in msg[name].defects]
                           for name in ('From', 'To', 'Subject') if msg[name] is not None},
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
        self.rcpt_log = None
        self.recipients = 0  # accepted in all, for --most-recipients
        self.rcpt_count = 0  # RCPT commands in all, for --answer-rcpt
        self.data_count = 0  # messages in all, for --answer-data
        self.rcpt_answers = dict(answer.split('=', 1) for answer in args.answer_rcpt)
        self.data_answers = dict(answer.split('=', 1) for answer in args.answer_data)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        most = self.args.most_per_connection
        if most and getattr(session, 'messages', 0) >= most:
            return '550 Connection frequency limited'
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 OK'

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.args.pipelining:
            responses.insert(1, '250-PIPELINING')
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            self.rcpt_count += 1
            answer = self.rcpt_answers.get(str(self.rcpt_count))
        if answer:
            return answer
        if address in self.args.refuse:
            return '550 5.1.1 <%s>: Recipient address rejected: User unknown' % address
        if address in self.args.defer:
            return '450 4.2.1 <%s>: Recipient address rejected: Mailbox busy' % address
        if self.args.limit and len(envelope.rcpt_tos) >= self.args.limit:
            return '452 4.5.3 Error: too many recipients'
        if self.args.most_recipients:
            with self.lock:
                if self.recipients >= self.args.most_recipients:
                    return '550 RP:TRC too many recipients today'
                self.recipients += 1
        envelope.rcpt_tos.append(address)
        if self.args.rcpt_log:
            with self.lock:
                if self.rcpt_log is None:
                    self.rcpt_log = open(self.args.rcpt_log, 'a', encoding='utf-8')
                self.rcpt_log.write(address + '\n')
                self.rcpt_log.flush()
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.data_count += 1
            answer = self.data_answers.get(str(self.data_count))
        if answer:
            return answer
        session.messages = getattr(session, 'messages', 0) + 1
        if self.args.arrivals:
            entry = {'at': time.time(), 'port': session.peer[1], 'rcpt_tos': envelope.rcpt_tos}
            with self.lock, open(self.args.arrivals, 'a', encoding='utf-8') as out:
                out.write(json.dumps(entry) + '\n')
                out.flush()
        if self.args.envelopes:
            with self.lock, open(self.args.envelopes, 'a', encoding='utf-8') as out:
                out.write(json.dumps(envelope.rcpt_tos) + '\n')
                out.flush()
            if not self.args.out:
                return '250 Message accepted for delivery'
        entry = {
            'helo': session.host_name,
            'mail_from': envelope.mail_from,
            'rcpt_tos': envelope.rcpt_tos,
            'raw_has_bare_lf': b'\n' in envelope.original_content.replace(b'\r\n', b''),
            # The message exactly as received, the final "." line taken off.
            'raw': base64.b64encode(envelope.original_content).decode('ascii'),
        }
        entry.update(describe(envelope.original_content))
        if self.args.out:
            with self.lock, open(self.args.out, 'a', encoding='utf-8') as out:
                out.write(json.dumps(entry, ensure_ascii=False) + '\n')
        return '250 Message accepted for delivery'


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (getattr(auth_data, 'login', None) == self.user
              and getattr(auth_data, 'password', None) == self.password)
        return AuthResult(success=ok, handled=False)


class InjectingSMTP(SMTP):
    inject = None

    async def push(self, status):
        if self.inject and status.startswith('220 Ready to start TLS'):
            status = status + '\r\n' + self.inject
        await super().push(status)


class TestController(Controller):
    def __init__(self, handler, inject, **kwargs):
        self.inject = inject
        super().__init__(handler, **kwargs)

    def factory(self):
        server = InjectingSMTP(self.handler, **self.SMTP_kwargs)
        server.inject = self.inject
        return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--refuse', action='append', default=[])
    parser.add_argument('--defer', action='append', default=[])
    parser.add_argument('--envelopes')
    parser.add_argument('--rcpt-log')
    parser.add_argument('--limit', type=int, default=0)
    parser.add_argument('--pipelining', action='store_true')
    parser.add_argument('--out')
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--tls', choices=['starttls', 'implicit'])
    parser.add_argument('--user')
    parser.add_argument('--password', default='')
    parser.add_argument('--no-plain', action='store_true')
    parser.add_argument('--inject')
    parser.add_argument('--arrivals')
    parser.add_argument('--most-per-connection', type=int, default=0)
    parser.add_argument('--most-recipients', type=int, default=0)
    parser.add_argument('--answer-rcpt', action='append', default=[])
    parser.add_argument('--answer-data', action='append', default=[])
    # The largest message taken, announced as SIZE; 0: no SIZE and no limit.
    parser.add_argument('--size', type=int, default=0)
    args = parser.parse_args()

    port = args.port
    if port == 0:
        import socket
        with socket.socket() as probe:
            probe.bind((args.host, 0))
            port = probe.getsockname()[1]
    kwargs = dict(hostname=args.host, port=port, decode_data=False, data_size_limit=args.size)
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        if args.tls == 'starttls':
            kwargs['tls_context'] = context
        else:
            kwargs['ssl_context'] = context
    if args.user:
        kwargs['authenticator'] = Authenticator(args.user, args.password)
        kwargs['auth_required'] = True
        # With TLS from the first byte aiosmtpd does not see the session as
        # encrypted; it is, and AUTH is offered.
        kwargs['auth_require_tls'] = args.tls == 'starttls'
        if args.no_plain:
            kwargs['auth_exclude_mechanism'] = ['PLAIN']
    controller = TestController(Handler(args), args.inject, **kwargs)
    controller.start()
    print('READY %d' % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == '__main__':
    main()
