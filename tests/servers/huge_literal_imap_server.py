#!/usr/bin/python3
"""An IMAPS server on 127.0.0.1 that logs anybody in, holds one message, and
answers its FETCH with a literal far larger than any message (mode
"literal"), or its SEARCH with a line that never ends (mode "line"),
streaming bytes until the client hangs up.

    huge_literal_imap_server.py CERT KEY [literal|line]
It prints "READY PORT" once it listens, and ends with its standard input.
"""
import os
import socket
import ssl
import sys
import threading

MODE = "literal"


def session(conn):
    f = conn.makefile("rb")
    conn.sendall(b"* OK ready\r\n")
    try:
        while True:
            line = f.readline()
            if not line:
                return
            tag, _, rest = line.decode().strip().partition(" ")
            command = rest.upper()
            if command.startswith("LOGIN"):
                conn.sendall(tag.encode() + b" OK logged in\r\n")
            elif command.startswith("EXAMINE"):
                conn.sendall(b"* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 2] ok\r\n"
                             + tag.encode() + b" OK [READ-ONLY] done\r\n")
            elif command.startswith("UID SEARCH") and MODE == "line":
                conn.sendall(b"* SEARCH")
                while True:
                    conn.sendall(b" 1" * 32768)
            elif command.startswith("UID SEARCH"):
                conn.sendall(b"* SEARCH 1\r\n" + tag.encode() + b" OK done\r\n")
            elif command.startswith("UID FETCH"):
                conn.sendall(b"* 1 FETCH (UID 1 RFC822.SIZE 4000000000 BODY[]<0> {4000000000}\r\n")
                chunk = b"x" * 65536
                while True:
                    conn.sendall(chunk)
            elif command.startswith("LOGOUT"):
                conn.sendall(b"* BYE\r\n" + tag.encode() + b" OK bye\r\n")
                return
            else:
                conn.sendall(tag.encode() + b" BAD what\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global MODE
    cert, key = sys.argv[1], sys.argv[2]
    MODE = sys.argv[3] if len(sys.argv) > 3 else "literal"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(5)
    print("READY %d" % sock.getsockname()[1], flush=True)
    # Ends when the test closes its standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        client, _ = sock.accept()
        try:
            conn = context.wrap_socket(client, server_side=True)
        except (ssl.SSLError, OSError):
            client.close()
            continue
        threading.Thread(target=session, args=(conn,), daemon=True).start()


main()
