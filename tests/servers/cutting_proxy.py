#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that passes a connection through to a server and
cuts it (both ways) once the server has sent a given number of bytes, as a
connection that drops in the middle of a fetch.

    cutting_proxy.py SERVER_PORT CUT_AFTER_BYTES
It prints "READY PORT" once it listens, and ends with its standard input.
"""
import os
import socket
import sys
import threading


def pump(source, target, limit, done):
    passed = 0
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if limit is not None and passed + len(data) >= limit:
                target.sendall(data[: limit - passed])
                break
            target.sendall(data)
            passed += len(data)
    except OSError:
        pass
    done.set()


def serve(client, port, cut):
    server = socket.create_connection(("127.0.0.1", port))
    done = threading.Event()
    threading.Thread(target=pump, args=(client, server, None, done), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, cut, done), daemon=True).start()
    done.wait()
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    port, cut = int(sys.argv[1]), int(sys.argv[2])
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(5)
    print("READY %d" % sock.getsockname()[1], flush=True)
    # Ends when the test closes its standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        client, _ = sock.accept()
        threading.Thread(target=serve, args=(client, port, cut), daemon=True).start()


main()
