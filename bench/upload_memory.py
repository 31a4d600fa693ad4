#!/usr/bin/env python3
"""Server memory during one large upload, over HTTP/1.1 and HTTP/2.

Starts tessaron-test-server on 127.0.0.1 with a fresh data folder, pairs a phone (curl with an
openssl certificate), then per protocol announces a file of random bytes and sends it in one
streamed PATCH (curl -T, so curl itself never holds the file). Before each upload the server's
peak resident set (VmHWM) is reset to its current size; after it the peak is read from /proc.
A small file is sent first on each protocol so that the figures show whether the peak grows
with the file.

Usage: bench/upload_memory.py [build-folder] [size-MiB] (defaults: build, 1024)
"""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (Tessaron, b3sum_base64url, cleanup, curl, make_cert, random_file,  # noqa: E402
                          reset_peak_rss, workdir)


def current_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def upload(server, client, source, digest, proto, name):
    base = f"https://127.0.0.1:{server.port}"
    size = source.stat().st_size
    answer = json.loads(curl(proto, "-X", "POST", "--data-binary",
                             json.dumps({"name": name, "size": size, "hash": digest,
                                         "capture_time": "2024-03-10T12:00:00Z"}),
                             f"{base}/uploads", cert=client))
    start = time.monotonic()
    stored = json.loads(curl(proto, "-X", "PATCH", "-H", "Upload-Offset: 0", "-H", "Expect:", "-T", str(source),
                             f"{base}/uploads/{answer['upload_id']}", cert=client))
    took = time.monotonic() - start
    assert stored.get("stored") is True, stored
    return took


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    work = workdir("tessaron-bench-memory-")
    server = None
    try:
        small, large = work / "small.bin", work / "large.bin"
        random_file(small, 16 << 20)
        random_file(large, size_mib << 20)
        digests = {small: b3sum_base64url(small), large: b3sum_base64url(large)}
        client = make_cert(work, "client", "bench phone")
        server = Tessaron(build, work / "tessaron")
        server.pair(client)
        pid = server.proc.pid
        print(f"server pid {pid}, RSS after pairing {current_rss_kib(pid)} KiB")
        print(f"{'protocol':9} {'file MiB':>9} {'RSS before KiB':>15} {'peak RSS KiB':>13} {'growth KiB':>11} "
              f"{'seconds':>8} {'MiB/s':>8}")
        for proto in ("--http1.1", "--http2"):
            for source, mib in ((small, 16), (large, size_mib)):
                before = current_rss_kib(pid)
                reset_peak_rss(pid)
                took = upload(server, client, source, digests[source], proto, f"{proto[2:]}-{mib}.bin")
                peak = peak_rss_kib(pid)
                print(f"{proto[2:]:9} {mib:>9} {before:>15} {peak:>13} {peak - before:>11} {took:>8.2f} "
                      f"{mib / took:>8.1f}")
        stored = sorted(p.name for p in (work / "tessaron" / "target").rglob("*.bin"))
        print("stored:", ", ".join(stored))
    finally:
        if server is not None:
            server.stop()
        cleanup(work)


if __name__ == "__main__":
    main()
