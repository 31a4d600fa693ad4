#!/usr/bin/python3
"""An HTTPS update server for the self-update tests, on 127.0.0.1 and a port of the system's choice.

Serves the files of --root; a few paths behave on purpose like a broken or hostile server:
  /status/<code>             answers <code> with an empty body
  /redirect?to=<url>         answers 302 with Location <url>
  /truncate/<file>           announces the file's full length, sends half of it and closes
  /chunked/<file>            sends the file chunked, without a length
  /silent/<anything>         reads the request and never answers
  /trickle/<file>            announces the file's full length and sends one byte every 0.2 s
  /delay/<seconds>/<file>    sends the file after waiting that long
Every request is appended to --log as one JSON line {path, accept, user_agent}.
Prints the port on its own line once it listens.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *log_args):
            pass

        def record(self):
            entry = {
                "path": self.path,
                "accept": self.headers.get("Accept", ""),
                "user_agent": self.headers.get("User-Agent", ""),
            }
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps(entry) + "\n")

        def send_empty(self, code, headers=()):
            self.send_response(code)
            for name, value in headers:
                self.send_header(name, value)
            if code != 204:
                self.send_header("Content-Length", "0")
            self.end_headers()

        def read_file(self, name):
            path = os.path.join(args.root, urllib.parse.unquote(name).lstrip("/"))
            if os.path.commonpath([os.path.realpath(path), os.path.realpath(args.root)]) != os.path.realpath(args.root):
                return None
            try:
                with open(path, "rb") as f:
                    return f.read()
            except OSError:
                return None

        def do_GET(self):
            self.record()
            parsed = urllib.parse.urlsplit(self.path)
            path = parsed.path
            if path.startswith("/status/"):
                self.send_empty(int(path[len("/status/"):]))
                return
            if path.startswith("/silent/"):
                threading.Event().wait()
                return
            if path == "/redirect":
                target = urllib.parse.parse_qs(parsed.query)["to"][0]
                self.send_empty(302, [("Location", target)])
                return
            if path.startswith("/delay/"):
                seconds, _, path = path[len("/delay/"):].partition("/")
                time.sleep(float(seconds))
                path = "/" + path
            for prefix in ("/truncate/", "/chunked/", "/trickle/"):
                if path.startswith(prefix):
                    body = self.read_file(path[len(prefix):])
                    break
            else:
                prefix = ""
                body = self.read_file(path)
            if body is None:
                self.send_empty(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if prefix == "/chunked/":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for start in range(0, len(body), 16384):
                    piece = body[start:start + 16384]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if prefix == "/trickle/":
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
                return
            if prefix == "/truncate/":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
