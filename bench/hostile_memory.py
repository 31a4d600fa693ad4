#!/usr/bin/env python3
"""What a paired phone that misbehaves can make the server hold, over real sockets.

Two phones are paired. Phone A misbehaves, in two scenarios, each for SECONDS (default 8):

- bodies: 3 connections x 200 streams of POST /uploads, each body announced as 2 MiB
  (content-length 2,097,152) and sent up to one byte short of its end, then held
  (`bench_client hold`). Every stream would hold its body until the body deadline.
- manifests: phone A's index preloaded with 10,000 entries; 4 connections x 200 streams of GET
  /manifest from a raw HTTP/2 client that opens flow-control windows of 2 GiB and then never reads
  a byte from its sockets.

Meanwhile phone B asks GET /info (curl, HTTP/2, a new connection each time) every half second.
Per scenario: the server's resident set before, its peak during (VmHWM, reset before, and VmRSS
sampled every 50 ms), the growth, the answers phone A got, and phone B's /info times.

Goal: growth under 128 MiB in each scenario, phone B answered within a second every time.

Usage: bench/hostile_memory.py [build-folder] (HOLD_SECONDS=n, default 8)
"""

import json
import os
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import Tessaron, cleanup, make_cert, proc_peak_rss_kib, proc_rss_kib, workdir  # noqa: E402

MANIFEST_ENTRIES = 10_000
BODY_BYTES = 2 * 1024 * 1024


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name_index: int, value: str) -> bytes:
    """A header field without indexing, its name from the static table, its value as it is."""
    data = value.encode()
    assert name_index < 15 and len(data) < 127
    return bytes([name_index, len(data)]) + data


def unread_manifests(port: int, cert, streams: int, hold_seconds: float, stop: threading.Event):
    """One connection: `streams` GET /manifest with 2 GiB windows, then nothing is ever read."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(str(cert[0]), str(cert[1]))
    context.set_alpn_protocols(["h2"])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    # SETTINGS: no push, every stream window 2^31-1; then the connection window as large.
    out += frame(0x4, 0, 0, struct.pack(">HI", 0x2, 0) + struct.pack(">HI", 0x4, 2**31 - 1))
    out += frame(0x8, 0, 0, struct.pack(">I", 2**31 - 1 - 65535))
    block = b"\x82\x87" + hpack_literal(4, "/manifest") + hpack_literal(1, f"127.0.0.1:{port}")
    for i in range(streams):
        out += frame(0x1, 0x5, 2 * i + 1, block)  # HEADERS, END_STREAM | END_HEADERS
    sock.sendall(out)
    stop.wait(hold_seconds)
    sock.close()


def info_times(port: int, cert, stop: threading.Event, times: list):
    while not stop.is_set():
        t0 = time.monotonic()
        r = subprocess.run(["curl", "-sk", "--http2", "--max-time", "20", "--cert", str(cert[0]), "--key",
                            str(cert[1]), "-o", "/dev/null", "-w", "%{http_code}", f"https://127.0.0.1:{port}/info"],
                           capture_output=True)
        times.append((r.stdout.decode(), time.monotonic() - t0))
        stop.wait(0.5)


def measure(tess: Tessaron, phone_b, attack, seconds: float):
    pid = tess.proc.pid
    time.sleep(0.5)
    before = proc_rss_kib(pid)
    tess.reset_peak()
    stop = threading.Event()
    times = []
    sampled = [before]

    def sample():
        while not stop.is_set():
            sampled.append(proc_rss_kib(pid))
            stop.wait(0.05)

    threads = [threading.Thread(target=sample), threading.Thread(target=info_times, args=(tess.port, phone_b, stop, times))]
    for t in threads:
        t.start()
    result = attack(stop)
    stop.set()
    for t in threads:
        t.join()
    peak = max(max(sampled), proc_peak_rss_kib(pid))
    time.sleep(1.0)
    after = proc_rss_kib(pid)
    return {"before_kib": before, "peak_kib": peak, "growth_mib": round((peak - before) / 1024, 1),
            "after_1s_kib": after, "attacker": result,
            "info": {"answers": len(times), "not_200": sum(1 for s, _ in times if s != "200"),
                     "median_s": round(statistics.median(t for _, t in times), 3) if times else None,
                     "max_s": round(max(t for _, t in times), 3) if times else None}}


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    seconds = float(os.environ.get("HOLD_SECONDS", "8"))
    work = workdir("tessaron-bench-hostile-")
    tess = None
    try:
        phone_a = make_cert(work, "a", "phone a")
        phone_b = make_cert(work, "b", "phone b")
        tess = Tessaron(build, work)
        tess.pair(phone_a, "phone a")
        tess.new_pair_token()
        tess.pair(phone_b, "phone b")
        devices = json.loads((work / "data" / "paired_devices.json").read_text())
        fingerprint = next(d["fingerprint"] for d in devices if d["folder_name"] == "phone a")
        tess.stop()
        index = work / "data" / "index"
        index.mkdir(exist_ok=True)
        target = work / "target" / "phone a"
        items = [{"name": f"IMG_2026{i % 1231:04}_{i:06}.jpg", "size": 100_000 + i * 7, "hash": f"{i:0>43}",
                  "stored_path": str(target / "2026" / f"2026-{i % 12 + 1:02}" / f"IMG_2026{i % 1231:04}_{i:06}.jpg"),
                  "capture_time": "2026-05-01T10:00:00Z"} for i in range(MANIFEST_ENTRIES)]
        (index / f"{fingerprint}.json").write_text(json.dumps({"entries": items}, separators=(",", ":")))
        tess = Tessaron(build, work)
        # Settled: the first connections and requests made what the server keeps for good, and
        # phone A's index is read into its cache.
        for _ in range(3):
            subprocess.run(["curl", "-sk", "--http2", "--cert", str(phone_a[0]), "--key", str(phone_a[1]), "-o",
                            "/dev/null", f"https://127.0.0.1:{tess.port}/manifest"], check=True)
            subprocess.run(["curl", "-sk", "--http2", "--cert", str(phone_b[0]), "--key", str(phone_b[1]), "-o",
                            "/dev/null", f"https://127.0.0.1:{tess.port}/info"], check=True)

        def bodies(stop):
            out = subprocess.run([str(build / "bench" / "bench_client"), "hold", f"https://127.0.0.1:{tess.port}/uploads",
                                  str(phone_a[0]), str(phone_a[1]), "3", "200", str(BODY_BYTES), str(seconds)],
                                 capture_output=True, timeout=seconds + 60)
            return json.loads(out.stdout.decode() or "{}")

        def manifests(stop):
            conns = [threading.Thread(target=unread_manifests, args=(tess.port, phone_a, 200, seconds, stop))
                     for _ in range(4)]
            for c in conns:
                c.start()
            for c in conns:
                c.join()
            return {"connections": 4, "streams": 200}

        print(f"server pid {tess.proc.pid}, {seconds:.0f} s per scenario, {os.cpu_count()} CPUs, "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        for name, attack in (("bodies 3x200x2MiB", bodies), ("manifests 4x200x10000 unread", manifests)):
            result = measure(tess, phone_b, attack, seconds)
            print(f"{name:30} RSS before {result['before_kib'] / 1024:7.1f} MiB  peak {result['peak_kib'] / 1024:7.1f} MiB"
                  f"  growth {result['growth_mib']:7.1f} MiB (goal < 128)  1 s after {result['after_1s_kib'] / 1024:7.1f} MiB")
            info = result["info"]
            print(f"{'':30} phone B /info: {info['answers']} asked, {info['not_200']} not 200, "
                  f"median {info['median_s']} s, max {info['max_s']} s; phone A: {json.dumps(result['attacker'])}")
    finally:
        if tess:
            tess.stop()
        cleanup(work)


if __name__ == "__main__":
    main()
