#!/usr/bin/python3
"""The floor for one message per recipient over one connection: each
message's MAIL, RCPT and DATA written as one group, the message written as
soon as the 354 has come, with the next group after it, so that each message
costs one round trip. Prints "raw-each <accepted> <seconds>".
Usage: each_raw_stream.py PORT [RECIPIENTS]"""
import socket
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
line = '本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\r\n'


def message(i):
    company = '客户%d有限公司' % i
    address = 'user%06d@example.test' % i
    text = ('From: bench@tarvolin.test\r\nTo: <%s>\r\nSubject: %s：新品目录\r\n\r\n'
            '尊敬的 %s：\r\n%s本邮件发往 %s。\r\n.\r\n') % (address, company, company, line * 12,
                                                         address)
    return text.encode('gbk')


def group(i):
    return b'MAIL FROM:<bench@tarvolin.test>\r\nRCPT TO:<user%06d@example.test>\r\nDATA\r\n' % i


start = time.perf_counter()
sock = socket.create_connection(('127.0.0.1', port))
reader = sock.makefile('rb')


def reply():
    while True:
        got = reader.readline()
        if not got:
            raise SystemExit('connection closed')
        if got[3:4] != b'-':
            return int(got[:3])


reply()  # greeting
sock.sendall(b'EHLO [127.0.0.1]\r\n')
reply()
accepted = 0
sock.sendall(group(0))
for i in range(count):
    reply()  # MAIL
    rcpt = reply()
    if reply() != 354:
        raise SystemExit('DATA refused')
    sock.sendall(message(i) + (group(i + 1) if i + 1 < count else b''))
    if reply() == 250 and rcpt == 250:
        accepted += 1
sock.sendall(b'QUIT\r\n')
reply()
print('raw-each %d %.2f' % (accepted, time.perf_counter() - start))
