#!/usr/bin/python3
"""One message per recipient as a user would write it by hand: Python's
smtplib over one connection, a message of about 1 KB with the recipient's
address and company filled in, to N recipients in turn.
Prints "smtplib-each <accepted> <seconds>".
Usage: each_smtplib.py PORT [RECIPIENTS]"""
import smtplib
import sys
import time
from email.header import Header

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
line = '本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\n'
accepted = 0
start = time.perf_counter()
with smtplib.SMTP('127.0.0.1', port) as server:
    for i in range(count):
        address = 'user%06d@example.test' % i
        company = '公司%06d' % i
        body = ('%s 您好：\n' % company + line * 11).encode('gbk').replace(b'\n', b'\r\n')
        message = (b'From: bench@tarvolin.test\r\nTo: ' +
                   Header(company, 'gbk').encode().encode() + b' <' + address.encode() +
                   b'>\r\nSubject: ' + Header('给%s的目录' % company, 'gbk').encode().encode() +
                   b'\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=GBK\r\n'
                   b'Content-Transfer-Encoding: 8bit\r\n\r\n' + body)
        refused = server.sendmail('bench@tarvolin.test', [address], message,
                                  mail_options=['BODY=8BITMIME'])
        accepted += 1 - len(refused)
print('smtplib-each %d %.3f' % (accepted, time.perf_counter() - start))
