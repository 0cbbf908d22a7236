#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that passes connections through to a server and,
while a given file exists, passes nothing either way and closes nothing: a
network partition, where the peers' packets are lost rather than refused.

    freezing_proxy.py SERVER_PORT FREEZE_FILE
It prints "READY PORT" once it listens, and ends with its standard input.
"""
import os
import socket
import sys
import threading
import time


def pump(source, target, flag, done):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            while os.path.exists(flag):
                time.sleep(0.02)
            target.sendall(data)
    except OSError:
        pass
    done.set()


def serve(client, port, flag):
    while os.path.exists(flag):
        time.sleep(0.02)
    server = socket.create_connection(("127.0.0.1", port))
    done = threading.Event()
    threading.Thread(target=pump, args=(client, server, flag, done), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, flag, done), daemon=True).start()
    done.wait()
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    port, flag = int(sys.argv[1]), sys.argv[2]
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    print("READY %d" % sock.getsockname()[1], flush=True)
    # Ends when the test closes its standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        client, _ = sock.accept()
        threading.Thread(target=serve, args=(client, port, flag), daemon=True).start()


main()
