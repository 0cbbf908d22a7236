#!/usr/bin/python3
"""An SMTP server for the tests that answers like the providers small
businesses send through (NetEase, QQ Mail) when a sender goes over their
caps: aiosmtpd on 127.0.0.1 with a handler that counts what each account
sent. An account is the login of the session, or its MAIL FROM address when
no login is asked for.

Options:
  --port N              port to listen on (0: any free port)
  --log FILE            append one JSON line for each message accepted and
                        each command refused, written through before the reply
                        (see below)
  --account USER:PASS   require AUTH (PLAIN and LOGIN) with one of these
                        logins (may repeat)
  --per-minute N        more than N messages of an account within a "minute"
                        (a sliding window): MAIL FROM gets
                        "451 MI:SFQ …", as NetEase answers
  --minute-seconds S    the length of that window (default 60)
  --per-day N           more than N messages of an account in a "day":
                        MAIL FROM gets "554 MI:STC …"
  --per-day-recipients N
                        more than N recipients of an account in a "day":
                        RCPT TO gets "550 RP:TRC …"
  --day-seconds S       the length of a day, counted from the server's start
                        (default 86400)
  --per-connection K    more than K messages on one connection: MAIL FROM
                        gets "550 Connection frequency limited …", as QQ
                        Mail answers
  --netease-per-connection K
                        more than K messages on one connection: MAIL FROM
                        gets "451 MI:DMC …", as NetEase answers
  --netease-recipients-per-connection N
                        more than N recipients on one connection: RCPT TO
                        gets "450 RP:DRC …", as NetEase answers
  --recipients-per-message N
                        RCPT TO beyond N in one message gets "550 RP:RCL …"
  --close-after K       more than K messages on one connection: the server
                        closes the connection at MAIL FROM without a reply
  --drop-every N        every Nth message accepted (over all accounts) is
                        answered 250 as the others and then silently dropped:
                        its log line says "dropped": true
  --check-sender        MAIL FROM that is not the login: "553 Mail from must
                        equal authorized user"; a From header that is not the
                        MAIL FROM: "554 DT:SUM …"
  --pipelining          announce PIPELINING (aiosmtpd does not by default)

The log's lines:
  {"event": "accepted", "time": T, "account": A, "connection": C,
   "mail_from": …, "rcpt_tos": […], "from_addr": …, "subject": …,
   "dropped": false}
  {"event": "refused", "time": T, "account": A, "connection": C,
   "command": "MAIL"|"RCPT"|"DATA", "reply": "451 MI:SFQ …"}
  {"event": "closed", "time": T, "account": A, "connection": C}
T is the server's clock (seconds since the epoch), C counts the
connections from 1. Messages refused are not counted against any cap.

Prints "READY <port>" on standard output once it listens, then serves until
standard input closes or it is terminated.
"""
import argparse
import collections
import email
import email.policy
import json
import logging
import socket
import sys
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

SFQ = '451 MI:SFQ Sender send too many mails in 15 minutes, please try again later'
STC = "554 MI:STC Sender's mails count in one day exceeded the limit"
TRC = '550 RP:TRC Recipients count in one day exceeded the limit'
RCL = '550 RP:RCL Too many recipients in one message'
QQ_FREQUENCY = ('550 Connection frequency limited. '
                'http://service.mail.qq.com/cgi-bin/help?subtype=1&&id=20022&&no=1000722')
DMC = '451 MI:DMC Too many mails sent in this connection, please reconnect'
DRC = '450 RP:DRC Too many recipients in this connection, please reconnect'
NOT_LOGIN = '553 Mail from must equal authorized user'
SUM = '554 DT:SUM Envelope sender does not match the From header'


class Handler:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.start = time.time()
        self.sent = collections.defaultdict(list)  # account: times of messages
        self.recipients = collections.defaultdict(list)  # account: times, one a recipient
        self.connections = {}  # peer: [number, messages, recipients]
        self.accepted = 0
        self.log = open(args.log, 'a', encoding='utf-8') if args.log else None

    def write(self, entry):
        if self.log:
            self.log.write(json.dumps(entry, ensure_ascii=False) + '\n')
            self.log.flush()

    def connection(self, session):
        if session.peer not in self.connections:
            self.connections[session.peer] = [len(self.connections) + 1, 0, 0]
        return self.connections[session.peer]

    def account(self, session, envelope):
        data = session.auth_data
        if session.authenticated and data is not None and getattr(data, 'login', None):
            return data.login.decode('utf-8', 'replace')
        return envelope.mail_from or ''

    def day_start(self, now):
        days = int((now - self.start) // self.args.day_seconds)
        return self.start + days * self.args.day_seconds

    def refuse(self, session, envelope, command, reply, account=None):
        self.write({'event': 'refused', 'time': time.time(),
                    'account': account if account is not None else self.account(session, envelope),
                    'connection': self.connection(session)[0], 'command': command,
                    'reply': reply})
        return reply

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        with self.lock:
            self.connection(session)
        if self.args.pipelining:
            responses.insert(1, '250-PIPELINING')
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with self.lock:
            now = time.time()
            login = self.account(session, envelope) if session.authenticated else None
            account = login if login is not None else address
            if self.args.check_sender and login is not None and address.lower() != login.lower():
                return self.refuse(session, envelope, 'MAIL', NOT_LOGIN, account)
            sent = self.sent[account]
            if self.args.close_after and self.connection(session)[1] >= self.args.close_after:
                self.write({'event': 'closed', 'time': now, 'account': account,
                            'connection': self.connection(session)[0]})
                server.transport.abort()
                return '421 closed'  # goes nowhere: the connection is gone
            if self.args.per_connection and self.connection(session)[1] >= self.args.per_connection:
                return self.refuse(session, envelope, 'MAIL', QQ_FREQUENCY, account)
            if (self.args.netease_per_connection
                    and self.connection(session)[1] >= self.args.netease_per_connection):
                return self.refuse(session, envelope, 'MAIL', DMC, account)
            if self.args.per_day and sum(t >= self.day_start(now) for t in sent) >= self.args.per_day:
                return self.refuse(session, envelope, 'MAIL', STC, account)
            if (self.args.per_minute and sum(t > now - self.args.minute_seconds for t in sent)
                    >= self.args.per_minute):
                return self.refuse(session, envelope, 'MAIL', SFQ, account)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 Mail OK'

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            now = time.time()
            account = self.account(session, envelope)
            if (self.args.recipients_per_message
                    and len(envelope.rcpt_tos) >= self.args.recipients_per_message):
                return self.refuse(session, envelope, 'RCPT', RCL)
            if (self.args.netease_recipients_per_connection
                    and self.connection(session)[2] + len(envelope.rcpt_tos)
                    >= self.args.netease_recipients_per_connection):
                return self.refuse(session, envelope, 'RCPT', DRC)
            if self.args.per_day_recipients:
                today = sum(t >= self.day_start(now) for t in self.recipients[account])
                if today + len(envelope.rcpt_tos) >= self.args.per_day_recipients:
                    return self.refuse(session, envelope, 'RCPT', TRC)
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return '250 Mail OK'

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        sender = msg['From']
        from_addr = sender.addresses[0].addr_spec if sender and sender.addresses else None
        with self.lock:
            account = self.account(session, envelope)
            if self.args.check_sender and (from_addr or '').lower() != envelope.mail_from.lower():
                return self.refuse(session, envelope, 'DATA', SUM)
            now = time.time()
            self.sent[account].append(now)
            self.recipients[account].extend([now] * len(envelope.rcpt_tos))
            self.connection(session)[1] += 1
            self.connection(session)[2] += len(envelope.rcpt_tos)
            self.accepted += 1
            dropped = bool(self.args.drop_every) and self.accepted % self.args.drop_every == 0
            self.write({'event': 'accepted', 'time': now, 'account': account,
                        'connection': self.connection(session)[0],
                        'mail_from': envelope.mail_from, 'rcpt_tos': envelope.rcpt_tos,
                        'from_addr': from_addr, 'subject': str(msg['Subject']),
                        'dropped': dropped})
        return '250 Mail OK queued as %d' % self.accepted


class Authenticator:
    def __init__(self, accounts):
        self.accounts = {}
        for account in accounts:
            user, _, password = account.partition(':')
            self.accounts[user.encode()] = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, 'login', None)
        ok = login in self.accounts and self.accounts[login] == getattr(auth_data, 'password', None)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--log')
    parser.add_argument('--account', action='append', default=[])
    parser.add_argument('--per-minute', type=int, default=0)
    parser.add_argument('--minute-seconds', type=float, default=60)
    parser.add_argument('--per-day', type=int, default=0)
    parser.add_argument('--per-day-recipients', type=int, default=0)
    parser.add_argument('--day-seconds', type=float, default=86400)
    parser.add_argument('--per-connection', type=int, default=0)
    parser.add_argument('--netease-per-connection', type=int, default=0)
    parser.add_argument('--netease-recipients-per-connection', type=int, default=0)
    parser.add_argument('--recipients-per-message', type=int, default=0)
    parser.add_argument('--close-after', type=int, default=0)
    parser.add_argument('--drop-every', type=int, default=0)
    parser.add_argument('--check-sender', action='store_true')
    parser.add_argument('--pipelining', action='store_true')
    args = parser.parse_args()
    if args.minute_seconds <= 0 or args.day_seconds <= 0:
        parser.error('--minute-seconds and --day-seconds must be above 0')

    port = args.port
    if port == 0:
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            port = probe.getsockname()[1]
    kwargs = dict(hostname='127.0.0.1', port=port, decode_data=False, data_size_limit=0)
    if args.account:
        kwargs['authenticator'] = Authenticator(args.account)
        kwargs['auth_required'] = True
        kwargs['auth_require_tls'] = False
    # AUTH without TLS is what the tests want on 127.0.0.1: no warnings.
    warnings.simplefilter('ignore')
    logging.getLogger('mail.log').setLevel(logging.ERROR)
    controller = Controller(Handler(args), **kwargs)
    controller.start()
    print('READY %d' % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == '__main__':
    main()
