#!/usr/bin/python3
"""The send as a user would write it by hand: Python's smtplib, one message
of about 1 KB to N recipients. Prints "smtplib <accepted> <seconds>".
Usage: send_smtplib.py PORT [RECIPIENTS]"""
import smtplib
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
recipients = ['user%06d@example.test' % i for i in range(count)]
body = ('尊敬的客户：本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\n' * 12).encode('gbk')
message = (b'From: bench@tarvolin.test\r\nTo: undisclosed-recipients:;\r\nSubject: bench\r\n'
           b'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=GBK\r\n'
           b'Content-Transfer-Encoding: 8bit\r\n\r\n' + body.replace(b'\n', b'\r\n'))
start = time.perf_counter()
with smtplib.SMTP('127.0.0.1', port) as server:
    refused = server.sendmail('bench@tarvolin.test', recipients, message, mail_options=['BODY=8BITMIME'])
seconds = time.perf_counter() - start
print('smtplib %d %.3f' % (count - len(refused), seconds))
