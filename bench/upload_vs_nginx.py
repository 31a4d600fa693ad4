#!/usr/bin/env python3
"""One large upload, Tessaron's whole road against nginx's WebDAV PUT, over HTTP/1.1 and HTTP/2.

Tessaron: announce (POST /uploads), one PATCH with the whole file, which returns once the file is
synced, hash-checked and filed. nginx: PUT into a folder on the same file system, then an
fdatasync of the stored file, so both end with the bytes on disk; the CPU of that fdatasync counts
as nginx's. Both sides run alternately in
one run, ROUNDS times each, on 127.0.0.1, with curl as the client and self-signed certificates.

Usage: bench/upload_vs_nginx.py [build-folder] [size-MiB] (ROUNDS=n, default 5)
"""

import json
import os
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (b3sum_base64url, cleanup, curl, fdatasync, make_cert, random_file,  # noqa: E402
                          summary, tessaron_and_nginx, workdir)


def tessaron_upload(server, client, source, digest, proto, round_no):
    base = f"https://127.0.0.1:{server.port}"
    size = source.stat().st_size
    start = time.monotonic()
    answer = json.loads(curl(proto, "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                             json.dumps({"name": f"big-{proto}-{round_no}.bin", "size": size, "hash": digest}),
                             f"{base}/uploads", cert=client))
    upload_id = answer["upload_id"]
    stored = json.loads(curl(proto, "-X", "PATCH", "-H", "Upload-Offset: 0", "-H",
                             "content-type: application/offset+octet-stream", "-T", str(source),
                             f"{base}/uploads/{upload_id}", cert=client))
    took = time.monotonic() - start
    assert stored.get("stored") is True, stored
    # Removed again, so that every round files a new copy and the folder does not fill up.
    for filed in (server.work / "target").rglob(f"big-{proto}-{round_no}*.bin"):
        filed.unlink()
    return took


def nginx_upload(server, client, source, proto, round_no):
    url = f"https://127.0.0.1:{server.port}/in/big-{proto}-{round_no}.bin"
    start = time.monotonic()
    curl(proto, "-T", str(source), url, cert=client)
    stored = server.work / "store" / "in" / f"big-{proto}-{round_no}.bin"
    before = resource.getrusage(resource.RUSAGE_SELF)
    fdatasync(stored)
    after = resource.getrusage(resource.RUSAGE_SELF)
    took = time.monotonic() - start
    stored.unlink()
    # The sync stands in for one nginx does not do; the kernel charges its writeback work to the
    # process that syncs, so its CPU counts as nginx's (Tessaron's own sync is in its figure).
    sync_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return took, sync_cpu


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(os.environ.get("ROUNDS", "5"))
    work = workdir("tessaron-bench-upload-")
    try:
        source = work / "source.bin"
        random_file(source, size_mib << 20)
        digest = b3sum_base64url(source)
        client = make_cert(work, "client", "bench phone")
        with tessaron_and_nginx(build, work, client) as (tess, ngx):
            print(f"file: {size_mib} MiB random bytes, {rounds} alternating rounds per protocol, 127.0.0.1")
            print(f"{'protocol':9} {'server':9} {'median s':>9} {'min s':>8} {'max s':>8} {'MiB/s':>8} "
                  f"{'CPU s/GiB':>10} {'peak RSS MiB':>13}")
            for proto in ("--http1.1", "--http2"):
                figures = {"tessaron": ([], [], []), "nginx": ([], [], [])}
                for r in range(rounds):
                    for name, server in (("tessaron", tess), ("nginx", ngx)):
                        server.reset_peak()
                        cpu0 = server.cpu_seconds()
                        extra_cpu = 0.0
                        if name == "tessaron":
                            took = tessaron_upload(server, client, source, digest, proto, r)
                        else:
                            took, extra_cpu = nginx_upload(server, client, source, proto, r)
                        cpu = server.cpu_seconds() - cpu0 + extra_cpu
                        times, cpus, rss = figures[name]
                        times.append(took)
                        cpus.append(cpu)
                        rss.append(server.peak_rss_kib())
                medians = {}
                for name, (times, cpus, rss) in figures.items():
                    med, lo, hi = summary(times)
                    medians[name] = (med, summary(cpus)[0])
                    gib = size_mib / 1024
                    print(f"{proto[2:]:9} {name:9} {med:9.3f} {lo:8.3f} {hi:8.3f} {size_mib / med:8.1f} "
                          f"{summary(cpus)[0] / gib:10.2f} {max(rss) / 1024:13.1f}")
                t_ratio = medians["tessaron"][0] / medians["nginx"][0]
                c_ratio = medians["tessaron"][1] / max(medians["nginx"][1], 1e-9)
                print(f"{proto[2:]:9} time ratio tessaron/nginx {t_ratio:.3f} (goal <= 1.1), "
                      f"CPU ratio {c_ratio:.3f} (goal <= 1.0)")
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
