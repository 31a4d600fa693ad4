#!/usr/bin/env python3
"""Connections that cost a server something to hold, made over real TLS sockets.

    hostile_client.py PORT CERT KEY MODE COUNT SECONDS

Opens COUNT connections to 127.0.0.1:PORT with the client certificate CERT/KEY (HTTP/1.1 by
ALPN) and keeps each as MODE says for at most SECONDS:

    silent     completes the TLS handshake and sends nothing
    slowloris  sends a request head one byte every 0.3 seconds, never ending it
    idle       sends one complete GET /info, reads the answer, then sends nothing
    tcp        opens the TCP connection only (no TLS)

Prints one JSON object: "closed", for each connection the seconds from its opening until the
server closed it (null while it stayed open), and "statuses", the status line of each answer
read in idle mode.
"""

import json
import socket
import ssl
import sys
import time


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def closed_by_peer(sock):
    """True when the server has closed the connection (a read gives end of stream or an error)."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536)
        return data == b""
    except (BlockingIOError, ssl.SSLWantReadError):
        return False
    except (OSError, ssl.SSLError):
        return True
    finally:
        sock.setblocking(True)


def main():
    port, cert, key, mode, count, seconds = sys.argv[1:7]
    port, count, seconds = int(port), int(count), float(seconds)
    context = tls_context(cert, key)
    conns, opened, closed, statuses = [], [], [], []
    head = b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nAccept: */*\r\n\r\n"
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock = raw if mode == "tcp" else context.wrap_socket(raw)
        if mode == "idle":
            sock.sendall(head)
            answer = b""
            while b"\r\n\r\n" not in answer:
                piece = sock.recv(4096)
                if not piece:
                    break
                answer += piece
            statuses.append(answer.split(b"\r\n", 1)[0].decode("latin-1"))
        conns.append(sock)
        opened.append(time.monotonic())
        closed.append(None)
    sent = [0] * count
    end = time.monotonic() + seconds
    while time.monotonic() < end and any(c is None for c in closed):
        for i, sock in enumerate(conns):
            if closed[i] is not None:
                continue
            if mode == "slowloris" and sent[i] < len(head) - 2:
                try:
                    sock.sendall(head[sent[i] : sent[i] + 1])
                    sent[i] += 1
                except (OSError, ssl.SSLError):
                    closed[i] = round(time.monotonic() - opened[i], 3)
                    continue
            if mode != "tcp" and closed_by_peer(sock):
                closed[i] = round(time.monotonic() - opened[i], 3)
            elif mode == "tcp":
                try:
                    sock.setblocking(False)
                    if sock.recv(1) == b"":
                        closed[i] = round(time.monotonic() - opened[i], 3)
                except BlockingIOError:
                    pass
                except OSError:
                    closed[i] = round(time.monotonic() - opened[i], 3)
        time.sleep(0.3 if mode == "slowloris" else 0.05)
    for sock in conns:
        sock.close()
    print(json.dumps({"closed": closed, "statuses": statuses}))


if __name__ == "__main__":
    main()
