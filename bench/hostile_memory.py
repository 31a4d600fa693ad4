#!/usr/bin/env python3
"""What a paired phone that misbehaves can make the server hold, over real sockets.

Two phones are paired. Phone A misbehaves, in these scenarios, each for SECONDS (default 8):

- bodies: 3 connections x 200 streams of POST /uploads, each body announced as 2 MiB
  (content-length 2,097,152) and sent up to one byte short of its end, then held
  (`bench_client hold`). Every stream would hold its body until the body deadline.
- manifests: phone A's index preloaded with 10,000 entries; 4 connections x 200 streams of GET
  /manifest from a raw HTTP/2 client that opens flow-control windows of 2 GiB and then never reads
  a byte from its sockets.
- stalled photos: 600 files of 1,000,000 bytes announced, then 3 connections x 200 HTTP/2 streams
  of PATCH, each connection sending one body after the other up to one byte short of its end and
  holding it (core/tests/hostile_client.py stall-h2); the same as 300 HTTP/1.1 connections with
  one such PATCH each (stall-http1).
- idle connections: 3,000 HTTP/1.1 connections of phone A, each asking GET /info once and then
  sending nothing (hostile_client.py idle).

Meanwhile phone B asks GET /info (curl, HTTP/2, a new connection each time) and uploads a photo
of 200 KB (POST /uploads, then PATCH) every half second. Per scenario: the server's resident set
before, its peak during (VmHWM, reset before, and VmRSS sampled every 50 ms), the growth, the
answers phone A got (for stalled photos also the bytes in the temporary files a second before the
end), and phone B's /info and upload times.

Goal: growth under 128 MiB in each scenario, phone B answered within a second every time.

Usage: bench/hostile_memory.py [build-folder] (HOLD_SECONDS=n, default 8; SCENARIOS=a,b to run only
those of bodies, manifests, stall-h2, stall-http1, idle)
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
from bench_common import (Tessaron, b3sum_base64url, cleanup, make_cert, proc_peak_rss_kib, proc_rss_kib,  # noqa: E402
                          random_file, workdir)

MANIFEST_ENTRIES = 10_000
BODY_BYTES = 2 * 1024 * 1024
PHOTO_BYTES = 1_000_000
HOSTILE_CLIENT = Path(__file__).resolve().parent.parent / "core" / "tests" / "hostile_client.py"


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


def phone_b_times(port: int, cert, photo: Path, stop: threading.Event, times: list, uploads: list):
    base = ["curl", "-sk", "--http2", "--max-time", "20", "--cert", str(cert[0]), "--key", str(cert[1])]
    digest = b3sum_base64url(photo)
    while not stop.is_set():
        t0 = time.monotonic()
        r = subprocess.run(base + ["-o", "/dev/null", "-w", "%{http_code}", f"https://127.0.0.1:{port}/info"],
                           capture_output=True)
        times.append((r.stdout.decode(), time.monotonic() - t0))
        t0 = time.monotonic()
        body = json.dumps({"name": f"B_{time.time_ns()}.jpg", "size": photo.stat().st_size, "hash": digest})
        r = subprocess.run(base + ["-H", "content-type: application/json", "--data-binary", body,
                                   f"https://127.0.0.1:{port}/uploads"], capture_output=True)
        try:
            upload_id = json.loads(r.stdout)["upload_id"]
            r = subprocess.run(base + ["-X", "PATCH", "-H", "upload-offset: 0", "--data-binary", f"@{photo}", "-o",
                                       "/dev/null", "-w", "%{http_code}", f"https://127.0.0.1:{port}/uploads/{upload_id}"],
                               capture_output=True)
            uploads.append((r.stdout.decode(), time.monotonic() - t0))
        except (ValueError, KeyError):
            uploads.append(("announce " + r.stdout.decode()[:60], time.monotonic() - t0))
        stop.wait(0.5)


def answered(times):
    return {"answers": len(times), "not_ok": sum(1 for s, _ in times if s not in ("200", "201")),
            "median_s": round(statistics.median(t for _, t in times), 3) if times else None,
            "max_s": round(max(t for _, t in times), 3) if times else None}


def measure(tess: Tessaron, phone_b, photo: Path, attack, seconds: float):
    pid = tess.proc.pid
    time.sleep(0.5)
    before = proc_rss_kib(pid)
    tess.reset_peak()
    stop = threading.Event()
    times = []
    uploads = []
    sampled = [before]

    def sample():
        while not stop.is_set():
            sampled.append(proc_rss_kib(pid))
            stop.wait(0.05)

    threads = [threading.Thread(target=sample), threading.Thread(target=phone_b_times, args=(tess.port, phone_b, photo, stop, times, uploads))]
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
            "after_1s_kib": after, "attacker": result, "info": answered(times), "upload": answered(uploads)}


def temporary_bytes(work: Path) -> int:
    folder = work / "target" / ".tessaron-tmp"
    return sum(p.stat().st_size for p in folder.iterdir()) if folder.is_dir() else 0


def hostile(port: int, cert, seconds: float, work: Path, *args):
    """hostile_client.py with these arguments; its report, with the bytes that the temporary files
    held a second before its end."""
    before = temporary_bytes(work)
    proc = subprocess.Popen([sys.executable, str(HOSTILE_CLIENT), str(port), str(cert[0]), str(cert[1]), *args],
                            stdout=subprocess.PIPE)
    time.sleep(max(0.0, seconds - 1.0))
    on_disk = temporary_bytes(work) - before
    out, _ = proc.communicate(timeout=seconds + 300)
    report = json.loads(out.decode() or "{}")
    report.pop("ids", None)
    if "closed" in report and isinstance(report["closed"], list):
        report = {"connections": len(report["closed"]),
                  "closed_by_server": sum(1 for c in report["closed"] if c is not None),
                  "statuses": sorted(set(report.get("statuses", [])))}
    if args[0].startswith("stall-"):
        report["temporary_bytes_1s_before_end"] = on_disk
    return report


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

        def settled_server():
            """A fresh server on the same data folder: each scenario starts from the same memory.
            Settled: the first connections and requests made what the server keeps for good, and
            phone A's index is read into its cache."""
            started = Tessaron(build, work)
            for _ in range(3):
                subprocess.run(["curl", "-sk", "--http2", "--cert", str(phone_a[0]), "--key", str(phone_a[1]), "-o",
                                "/dev/null", f"https://127.0.0.1:{started.port}/manifest"], check=True)
                subprocess.run(["curl", "-sk", "--http2", "--cert", str(phone_b[0]), "--key", str(phone_b[1]), "-o",
                                "/dev/null", f"https://127.0.0.1:{started.port}/info"], check=True)
            return started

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

        def stalled_h2(stop):
            return hostile(tess.port, phone_a, seconds, work, "stall-h2", "3", "200", str(PHOTO_BYTES), str(seconds))

        def stalled_http1(stop):
            return hostile(tess.port, phone_a, seconds, work, "stall-http1", "300", str(PHOTO_BYTES), str(seconds))

        def idle(stop):
            return hostile(tess.port, phone_a, seconds, work, "idle", "3000", str(seconds))

        photo = work / "photo.jpg"
        random_file(photo, 200_000)
        scenarios = {"bodies": ("bodies 3x200x2MiB", bodies), "manifests": ("manifests 4x200x10000 unread", manifests),
                     "stall-h2": ("stalled photos h2 3x200x1MB", stalled_h2),
                     "stall-http1": ("stalled photos http1 300x1MB", stalled_http1),
                     "idle": ("idle paired 3000", idle)}
        chosen = os.environ.get("SCENARIOS", ",".join(scenarios)).split(",")
        print(f"{seconds:.0f} s per scenario, {os.cpu_count()} CPUs, "
              f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        for key in chosen:
            name, attack = scenarios[key]
            tess = settled_server()
            result = measure(tess, phone_b, photo, attack, seconds)
            tess.stop()
            tess = None
            print(f"{name:30} RSS before {result['before_kib'] / 1024:7.1f} MiB  peak {result['peak_kib'] / 1024:7.1f} MiB"
                  f"  growth {result['growth_mib']:7.1f} MiB (goal < 128)  1 s after {result['after_1s_kib'] / 1024:7.1f} MiB")
            info, upload = result["info"], result["upload"]
            print(f"{'':30} phone B /info: {info['answers']} asked, {info['not_ok']} not 200, "
                  f"median {info['median_s']} s, max {info['max_s']} s; upload: {upload['answers']} made, "
                  f"{upload['not_ok']} not 201, median {upload['median_s']} s, max {upload['max_s']} s")
            print(f"{'':30} phone A: {json.dumps(result['attacker'])}", flush=True)
    finally:
        if tess:
            tess.stop()
        cleanup(work)


if __name__ == "__main__":
    main()
