#!/usr/bin/env python3
"""Connections that cost a server something to hold, made over real TLS sockets.

    hostile_client.py PORT CERT KEY MODE COUNT SECONDS

Opens COUNT connections to 127.0.0.1:PORT with the client certificate CERT/KEY (HTTP/1.1 by
ALPN) and keeps each as MODE says for at most SECONDS:

    silent     completes the TLS handshake and sends nothing
    slowloris  sends a request head one byte every 0.3 seconds, never ending it
    idle       sends one complete GET /info, reads the answer, then sends nothing
    pipeline   sends GET /info requests one after the other as fast as the server takes them and
               never reads an answer; the server's close shows as a failed send. SECONDS counts
               from the moment a connection's answers stopped moving (the server takes no more
               requests and writes nothing more into its receive buffer)
    tcp        opens the TCP connection only (no TLS)

and three that ask GET PATH (SECONDS is how long to wait) and never take the answer:

    unread-http1  HTTP/1.1, never reads
    unread-h2     HTTP/2 with flow-control windows of 2 GiB, never reads
    shut-h2       HTTP/2 with stream windows of 0, reads every frame; reports "reset", the seconds
                  until the server reset stream 1, and "reset_code" (null while it did not)

(these take PATH in place of COUNT and print {"closed": seconds until a read or send failed, or
null}). The others print one JSON object: "closed", for each connection the seconds from its opening until the
server closed it (null while it stayed open), "statuses", the status line of each answer read in
idle mode, and in pipeline mode "sent", the requests each connection sent, and "stalled", the
seconds from its opening until its answers stopped moving.

A paired phone that stalls its photos one byte before their end:

    hostile_client.py PORT CERT KEY stall-h2 CONNECTIONS STREAMS BYTES SECONDS
    hostile_client.py PORT CERT KEY stall-http1 CONNECTIONS BYTES SECONDS

announces CONNECTIONS x STREAMS files of BYTES bytes (POST /uploads), then on each HTTP/2
connection sends one PATCH after the other, each declared BYTES long and sent up to one byte
short of its end, its stream then left open (stall-http1: one such PATCH per HTTP/1.1
connection); holds everything until SECONDS have passed since the first PATCH. Prints
{"announced", "stalled": PATCH bodies that got to their last byte but one, "sent_s": seconds
until the last of them did, "answers": answers seen per status, "closed": connections the
server closed, "ids": the upload ids}.
"""

import base64
import fcntl
import os
import resource
import threading
import json
import socket
import ssl
import struct
import sys
import termios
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


def received_unread(sock):
    """Bytes the server has written that wait in the socket's receive buffer."""
    count = struct.pack("i", 0)
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, count))[0]


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def unread(port, cert, key, mode, path, seconds):
    context = tls_context(cert, key)
    context.set_alpn_protocols(["http/1.1"] if mode == "unread-http1" else ["h2"])
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if mode != "shut-h2":
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the server's writes block soon
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    sock = context.wrap_socket(raw)
    opened = time.monotonic()
    if mode == "unread-http1":
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: pc\r\n\r\n".encode())
    else:
        window = 0 if mode == "shut-h2" else 2**31 - 1
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, struct.pack(">HIHI", 0x2, 0, 0x4, window))
        if window:
            out += h2_frame(0x8, 0, 0, struct.pack(">I", window - 65535))
        data = path.encode()
        block = b"\x82\x87" + bytes([0x04, len(data)]) + data + bytes([0x01, 2]) + b"pc"
        sock.sendall(out + h2_frame(0x1, 0x5, 1, block))
    result = {"closed": None, "reset": None, "reset_code": None}
    end = opened + seconds
    if mode != "shut-h2":
        # Never read: the server's close shows when a send fails (its reset comes back).
        sock.setblocking(False)
        while time.monotonic() < end and result["closed"] is None:
            try:
                sock.send(h2_frame(0x6, 0, 0, b"\0" * 8) if mode == "unread-h2" else b"\r\n")
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                pass
            except OSError:
                result["closed"] = round(time.monotonic() - opened, 3)
            time.sleep(0.05)
    else:
        buffer = b""
        sock.settimeout(0.2)
        while time.monotonic() < end and result["reset"] is None:
            try:
                piece = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                piece = b""
            if not piece:
                result["closed"] = round(time.monotonic() - opened, 3)
                break
            buffer += piece
            while len(buffer) >= 9:
                length = int.from_bytes(buffer[:3], "big")
                if len(buffer) < 9 + length:
                    break
                kind, flags = buffer[3], buffer[4]
                stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                payload = buffer[9 : 9 + length]
                buffer = buffer[9 + length :]
                if kind == 0x4 and not flags & 0x1:
                    sock.sendall(h2_frame(0x4, 0x1, 0, b""))
                elif kind == 0x6 and not flags & 0x1:
                    sock.sendall(h2_frame(0x6, 0x1, 0, payload))
                elif kind == 0x3 and stream == 1:
                    result["reset"] = round(time.monotonic() - opened, 3)
                    result["reset_code"] = int.from_bytes(payload[:4], "big")
    sock.close()
    print(json.dumps(result))


# The first byte of a response HEADERS block that the server sends for these statuses (indexed
# from the static table); other statuses are counted as "other".
STATIC_STATUS = {0x88: "200", 0x89: "204", 0x8C: "400", 0x8D: "404", 0x8E: "500"}


def http1_exchange(sock, head, body=b""):
    """Sends one request, reads its answer: (status code, body)."""
    sock.sendall(head + body)
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = sock.recv(65536)
        if not piece:
            raise OSError("closed")
        answer += piece
    head_text, rest = answer.split(b"\r\n\r\n", 1)
    length = 0
    for line in head_text.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        piece = sock.recv(65536)
        if not piece:
            raise OSError("closed")
        rest += piece
    return int(head_text.split(b" ")[1]), rest[:length]


def announce(port, cert, key, count, size):
    """Announces `count` files of `size` bytes over one HTTP/1.1 connection: their upload ids."""
    sock = tls_context(cert, key).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    ids = []
    for i in range(count):
        digest = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        body = json.dumps({"name": f"IMG_{os.getpid()}_{i:05}.jpg", "size": size, "hash": digest}).encode()
        head = (f"POST /uploads HTTP/1.1\r\nHost: pc\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        status, answer = http1_exchange(sock, head, body)
        if status not in (200, 201):
            raise RuntimeError(f"announcement answered {status}: {answer!r}")
        ids.append(json.loads(answer)["upload_id"])
    sock.close()
    return ids


def hpack_new_name(name, value):
    """A header field without indexing, name and value as they are (both under 127 bytes)."""
    return bytes([0x00, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


class StallH2:
    """One HTTP/2 connection that sends its PATCH bodies one after the other, each stopping one
    byte short of its end, and then holds them; it keeps to the server's flow-control windows and
    answers its PINGs."""

    def __init__(self, port, cert, key, ids, size, report, lock):
        context = tls_context(cert, key)
        context.set_alpn_protocols(["h2"])
        self.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
        self.ids, self.size, self.report, self.lock = ids, size, report, lock
        self.buffer = b""
        self.connection_window = 65535
        self.initial_window = 65535
        self.windows = {}
        self.closed = False

    def handle(self, kind, flags, stream, payload):
        if kind == 0x4 and not flags & 0x1:  # SETTINGS
            for at in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[at : at + 6])
                if ident == 0x4:
                    for key in self.windows:
                        self.windows[key] += value - self.initial_window
                    self.initial_window = value
            self.sock.sendall(h2_frame(0x4, 0x1, 0, b""))
        elif kind == 0x6 and not flags & 0x1:  # PING
            self.sock.sendall(h2_frame(0x6, 0x1, 0, payload))
        elif kind == 0x8:  # WINDOW_UPDATE
            increment = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            elif stream in self.windows:
                self.windows[stream] += increment
        elif kind == 0x1:  # HEADERS: an answer
            status = STATIC_STATUS.get(payload[0] if payload else 0, "other")
            with self.lock:
                self.report["answers"][status] = self.report["answers"].get(status, 0) + 1
        elif kind == 0x3:  # RST_STREAM
            with self.lock:
                self.report["answers"]["reset"] = self.report["answers"].get("reset", 0) + 1
        elif kind == 0x7:  # GOAWAY
            self.closed = True

    def read_frames(self, timeout):
        self.sock.settimeout(timeout)
        try:
            piece = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return
        except OSError:
            piece = b""
        if not piece:
            self.closed = True
            return
        self.buffer += piece
        while len(self.buffer) >= 9:
            length = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9 : 9 + length]
            self.buffer = self.buffer[9 + length :]
            self.handle(kind, flags, stream, payload)

    def run(self, end):
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, struct.pack(">HI", 0x2, 0)))
        filler = b"\xff" * 16384
        for number, upload_id in enumerate(self.ids):
            stream = 2 * number + 1
            block = (b"\x00\x07:method\x05PATCH" + b"\x87" + hpack_new_name(":path", f"/uploads/{upload_id}") +
                     hpack_new_name(":authority", "pc") + hpack_new_name("upload-offset", "0") +
                     hpack_new_name("content-length", str(self.size)))
            self.sock.sendall(h2_frame(0x1, 0x4, stream, block))
            self.windows[stream] = self.initial_window
            left = self.size - 1
            while left > 0 and not self.closed:
                n = min(left, len(filler), self.connection_window, self.windows[stream])
                if n <= 0:
                    self.read_frames(1.0)
                    continue
                self.sock.sendall(h2_frame(0x0, 0, stream, filler[:n]))
                self.connection_window -= n
                self.windows[stream] -= n
                left -= n
            if self.closed:
                break
            with self.lock:
                self.report["stalled"] += 1
                self.report["sent_s"] = round(time.monotonic() - self.report["started"], 3)
        while time.monotonic() < end and not self.closed:
            self.read_frames(0.2)
        with self.lock:
            self.report["closed"] += 1 if self.closed else 0
        self.sock.close()


def stall(port, cert, key, mode, args):
    if mode == "stall-h2":
        connections, streams, size, seconds = int(args[0]), int(args[1]), int(args[2]), float(args[3])
    else:
        connections, streams, size, seconds = int(args[0]), 1, int(args[1]), float(args[2])
    ids = announce(port, cert, key, connections * streams, size)
    report = {"announced": len(ids), "stalled": 0, "sent_s": None, "answers": {}, "closed": 0, "ids": ids,
              "started": time.monotonic()}
    end = report["started"] + seconds
    lock = threading.Lock()
    if mode == "stall-h2":
        senders = [StallH2(port, cert, key, ids[c * streams : (c + 1) * streams], size, report, lock)
                   for c in range(connections)]
        threads = [threading.Thread(target=s.run, args=(end,)) for s in senders]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        context = tls_context(cert, key)
        socks = []
        filler = b"\xff" * (size - 1)
        for upload_id in ids:
            try:
                sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
                sock.sendall(f"PATCH /uploads/{upload_id} HTTP/1.1\r\nHost: pc\r\nUpload-Offset: 0\r\n"
                             f"Content-Length: {size}\r\n\r\n".encode() + filler)
            except OSError:
                report["closed"] += 1  # closed by the server before it took the body
                continue
            socks.append(sock)
            report["stalled"] += 1
            report["sent_s"] = round(time.monotonic() - report["started"], 3)
        while time.monotonic() < end:
            time.sleep(0.2)
        for sock in socks:
            if closed_by_peer(sock):
                report["closed"] += 1
            sock.close()
    del report["started"]
    print(json.dumps(report))


def main():
    # Thousands of connections need as many descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if sys.argv[4].startswith("stall-"):
        stall(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        return
    if sys.argv[4].startswith(("unread-", "shut-")):
        port, cert, key, mode, path, seconds = sys.argv[1:7]
        unread(int(port), cert, key, mode, path, float(seconds))
        return
    port, cert, key, mode, count, seconds = sys.argv[1:7]
    port, count, seconds = int(port), int(count), float(seconds)
    context = tls_context(cert, key)
    conns, opened, closed, statuses = [], [], [], []
    head = b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nAccept: */*\r\n\r\n"
    for _ in range(count):
        if mode == "pipeline":
            # A small receive buffer: the answers the client does not read pile up on the server.
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(10)
            raw.connect(("127.0.0.1", port))
        else:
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
    # Pipeline mode: when each connection last saw the server take a request or write an answer.
    moved, queued = list(opened), [0] * count
    if mode == "pipeline":
        for sock in conns:
            sock.setblocking(False)
        # The time runs from the last movement; a server that never stops taking requests is
        # given up on after a while.
        end = time.monotonic() + max(seconds, 120)

    def waiting(i):
        return closed[i] is None and (mode != "pipeline" or time.monotonic() < moved[i] + seconds)

    while time.monotonic() < end and any(waiting(i) for i in range(count)):
        for i, sock in enumerate(conns):
            if closed[i] is not None:
                continue
            if mode == "pipeline":
                before = sent[i]
                try:
                    for _ in range(1000):
                        sock.send(head)
                        sent[i] += 1
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass  # the server takes no more for now
                except OSError:
                    closed[i] = round(time.monotonic() - opened[i], 3)
                    continue
                now_unread = received_unread(sock)
                if sent[i] > before or now_unread > queued[i]:
                    moved[i], queued[i] = time.monotonic(), now_unread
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
    report = {"closed": closed, "statuses": statuses, "sent": sent}
    if mode == "pipeline":
        report["stalled"] = [round(t - o, 3) for t, o in zip(moved, opened)]
    print(json.dumps(report))


if __name__ == "__main__":
    main()
