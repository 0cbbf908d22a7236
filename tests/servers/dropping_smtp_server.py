#!/usr/bin/python3
"""An SMTP server for the tests that fails on cue, once: it drops the
connection amid the RCPT commands, amid a message's content or after its
final "." (before the reply), or answers 421 and closes. No real server does
these at a moment a test chooses. It announces PIPELINING and answers each
command as it reads it; every later connection is served without faults.

Options:
  --fault KIND     rcpt: close on reading RCPT command N of message K, unanswered
                   data: close after N bytes of message K's content
                   dot:  close after message K's final ".", unanswered (the
                         message counts as taken: the server may have kept it)
                   421:  answer RCPT command N of message K with 421 and close
  --message K      the message of the fault, counted from 1 over all
                   connections (a MAIL command starts one)
  --after N        see --fault
  --receive-buffer BYTES
                   the kernel's receive buffer of each connection (small: a
                   client cannot hand a long message to the network at once)
  --cert FILE --key FILE
                   TLS from the first byte, with this certificate chain and key
  --envelopes FILE append one JSON line for each message taken: its
                   recipients, subject and size, written through before the
                   reply (or the close)

Prints "READY <port>" once it listens, then serves until standard input
closes.
"""
import argparse
import email
import email.policy
import json
import socket
import ssl
import sys
import threading


class Server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.messages = 0
        self.faulted = False

    def take_message(self):
        with self.lock:
            self.messages += 1
            return self.messages

    def fault_at(self, number, kind):
        """Whether the fault falls in this message; it falls once."""
        with self.lock:
            if self.faulted or self.args.fault != kind or self.args.message != number:
                return False
            self.faulted = True
            return True

    def record(self, recipients, content):
        if not self.args.envelopes:
            return
        message = email.message_from_bytes(content, policy=email.policy.default)
        line = json.dumps({'recipients': recipients, 'subject': str(message['Subject']),
                           'size': len(content)}, ensure_ascii=False)
        with self.lock, open(self.args.envelopes, 'a', encoding='utf-8') as out:
            out.write(line + '\n')
            out.flush()

    def serve(self, connection):
        if self.args.cert:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(self.args.cert, self.args.key)
            try:
                connection = context.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError):
                connection.close()
                return
        with connection:
            try:
                Session(self, connection).run()
            except (ConnectionError, OSError):
                pass


class Session:
    def __init__(self, server, connection):
        self.server = server
        self.connection = connection
        self.buffer = b''
        self.number = 0  # of the message under way
        self.recipients = []

    def reply(self, text):
        self.connection.sendall(text.encode() + b'\r\n')

    def read_line(self):
        while b'\r\n' not in self.buffer:
            data = self.connection.recv(65536)
            if not data:
                raise ConnectionError('closed')
            self.buffer += data
        line, self.buffer = self.buffer.split(b'\r\n', 1)
        return line

    def read_content(self, drop_after):
        """The message up to its final "." (dot-stuffing undone), or None
        once drop_after bytes are read."""
        data = self.buffer
        self.buffer = b''
        searched = 0
        while drop_after is None or len(data) < drop_after:
            # Searched with a line break before it, the message's first line
            # may be the final "." too.
            end = (b'\r\n' + data).find(b'\r\n.\r\n', searched)
            searched = max(0, len(data) - 3)
            if end >= 0:
                self.buffer = data[end + 3:]
                content = data[:end]
                if content.startswith(b'..'):
                    content = content[1:]
                return content.replace(b'\r\n..', b'\r\n.')
            received = self.connection.recv(65536)
            if not received:
                raise ConnectionError('closed')
            data += received
        return None

    def run(self):
        self.reply('220 drop.test ESMTP')
        while True:
            line = self.read_line()
            verb = line[:4].upper()
            if verb in (b'EHLO', b'HELO'):
                self.connection.sendall(b'250-drop.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n')
            elif verb == b'MAIL':
                self.number = self.server.take_message()
                self.recipients = []
                self.reply('250 2.1.0 Ok')
            elif verb == b'RCPT':
                address = line.decode('utf-8', 'replace').split('<', 1)[-1].rstrip('>')
                if len(self.recipients) + 1 == self.server.args.after:
                    if self.server.fault_at(self.number, 'rcpt'):
                        return
                    if self.server.fault_at(self.number, '421'):
                        self.reply('421 4.3.2 drop.test Service shutting down')
                        return
                self.recipients.append(address)
                self.reply('250 2.1.5 Ok')
            elif verb == b'DATA':
                if not self.recipients:
                    self.reply('554 5.5.1 No valid recipients')
                    continue
                self.reply('354 End data with <CR><LF>.<CR><LF>')
                drop = self.server.args.after if self.server.fault_at(self.number,
                                                                      'data') else None
                content = self.read_content(drop)
                if content is None:
                    return
                self.server.record(self.recipients, content)
                if self.server.fault_at(self.number, 'dot'):
                    return
                self.reply('250 2.0.0 Ok: queued')
            elif verb == b'RSET':
                self.recipients = []
                self.reply('250 2.0.0 Ok')
            elif verb == b'NOOP':
                self.reply('250 2.0.0 Ok')
            elif verb == b'QUIT':
                self.reply('221 2.0.0 Bye')
                return
            else:
                self.reply('502 5.5.2 Error: command not recognized')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--fault', choices=['rcpt', 'data', 'dot', '421'])
    parser.add_argument('--message', type=int, default=1)
    parser.add_argument('--after', type=int, default=1)
    parser.add_argument('--receive-buffer', type=int, default=0)
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--envelopes')
    args = parser.parse_args()

    server = Server(args)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.receive_buffer:
        # Set before listen(): the accepted connections inherit it.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=server.serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print('READY %d' % listener.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == '__main__':
    main()
