#!/usr/bin/python3
"""The floor for one connection to the server: the whole pipelined command
sequence written in one go while a thread reads the replies. Prints
"raw <accepted> <seconds>". Usage: send_raw_stream.py PORT [RECIPIENTS]"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
body = ('尊敬的客户：本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\r\n' * 12).encode('gbk')
message = (b'From: bench@tarvolin.test\r\nTo: undisclosed-recipients:;\r\nSubject: bench\r\n\r\n'
           + body + b'.\r\n')

start = time.perf_counter()
sock = socket.create_connection(('127.0.0.1', port))
reader = sock.makefile('rb')


def reply():
    lines = []
    while True:
        line = reader.readline()
        if not line:
            raise SystemExit('connection closed')
        lines.append(line)
        if line[3:4] != b'-':
            return int(line[:3]), lines


reply()  # greeting
sock.sendall(b'EHLO [127.0.0.1]\r\n')
reply()
group = b''.join([b'MAIL FROM:<bench@tarvolin.test>\r\n'] +
                 [b'RCPT TO:<user%06d@example.test>\r\n' % i for i in range(count)] + [b'DATA\r\n'])
accepted = 0
result = {}


def read_group():
    global accepted
    reply()  # MAIL
    for _ in range(count):
        code, _ = reply()
        if code == 250:
            accepted += 1
    result['data'] = reply()[0]


thread = threading.Thread(target=read_group)
thread.start()
sock.sendall(group)
thread.join()
if result['data'] == 354:
    sock.sendall(message)
    code, _ = reply()
    if code != 250:
        accepted = 0
sock.sendall(b'QUIT\r\n')
seconds = time.perf_counter() - start
sock.close()
print('raw %d %.3f' % (accepted, seconds))
