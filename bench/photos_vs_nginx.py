#!/usr/bin/env python3
"""A phone's backup: N photo-sized files (random sizes from 100 KiB to 1 MiB) one after the other
over one HTTP/2 connection, Tessaron's whole road against nginx's WebDAV PUT plus an fdatasync.
With AT_ONCE=n the phone keeps n files in flight on that connection, as a phone app overlapping its
uploads does; files per second is then the figure that counts.

Tessaron: per file an announcement (POST /uploads) and one PATCH with the whole file, answered
once it is synced, hash-checked, filed and recorded in the device's index. nginx: per file a PUT,
then the client syncs the stored file. Both with the same client (bench_client photos), alternating
blocks, ROUNDS rounds; each Tessaron round starts with a fresh data folder and an empty index,
each nginx round with an empty folder. Server CPU from /proc/PID/stat (the client's fdatasync of
nginx's file counts as nginx's), peak RSS from VmHWM (reset before each block).

Usage: bench/photos_vs_nginx.py [build-folder] [files] (ROUNDS=n, default 3; AT_ONCE=n, default 1;
BENCH_DIR=/dev/shm for a run without the disk)
"""

import os
import random
import shutil
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (Nginx, Tessaron, cleanup, make_cert, photo_list, photos_client,  # noqa: E402
                          random_photos, summary, workdir)


def make_photos(folder: Path, count: int, seed=7):
    rng = random.Random(seed)
    return random_photos(folder, count, lambda i: f"IMG_{i:05}.jpg", lambda i: rng.randint(100 << 10, 1 << 20))


def tenth(values, last=False):
    n = max(1, len(values) // 10)
    return statistics.median(values[-n:] if last else values[:n])


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(os.environ.get("ROUNDS", "3"))
    at_once = int(os.environ.get("AT_ONCE", "1"))
    work = workdir("tessaron-bench-photos-")
    try:
        photos = make_photos(work / "photos", count)
        total_mib = sum(p.stat().st_size for p, _ in photos) / (1 << 20)
        client = make_cert(work, "client", "bench phone")
        ngx = Nginx(work / "nginx")
        figures = {"tessaron": [], "nginx": []}
        for r in range(rounds):
            order = (("tessaron", "nginx") if r % 2 == 0 else ("nginx", "tessaron"))
            for side in order:
                if side == "tessaron":
                    server = Tessaron(build, work / f"tessaron-{r}")
                    server.pair(client)
                    listing = photo_list(work / "list-t.txt", photos, f"r{r}-")
                else:
                    server = ngx
                    listing = photo_list(work / "list-n.txt", photos, f"r{r}-")
                server.reset_peak()
                cpu0 = server.cpu_seconds()
                result = photos_client(build, side, server.port, client, listing,
                                       ngx.work / "store" if side == "nginx" else None, at_once)
                per_file, wall, failed = result.per_file, result.wall, result.failed
                cpu = server.cpu_seconds() - cpu0
                peak = server.peak_rss_kib()
                figures[side].append({"wall": wall, "cpu": cpu, "peak": peak, "failed": failed,
                                      "first": tenth(per_file), "last": tenth(per_file, last=True)})
                if side == "tessaron":
                    server.stop()
                    shutil.rmtree(server.work, ignore_errors=True)
                else:
                    shutil.rmtree(ngx.work / "store" / "in", ignore_errors=True)
        ngx.stop()
        where = os.environ.get("BENCH_DIR", "/tmp")
        overlap = f", {at_once} files at once" if at_once > 1 else ""
        print(f"{count} files of 100 KiB to 1 MiB ({total_mib:.0f} MiB), one phone, one HTTP/2 connection{overlap}, "
              f"{rounds} alternating rounds, work folder in {where}")
        print(f"{'server':9} {'files/s median':>15} {'min':>7} {'max':>7} {'CPU ms/file':>12} {'min':>6} {'max':>6} "
              f"{'peak RSS MiB':>13} {'first 10% ms':>13} {'last 10% ms':>12} {'failed':>7}")
        medians = {}
        for side, rows in figures.items():
            rates = [count / row["wall"] for row in rows]
            cpus = [row["cpu"] * 1000 / count for row in rows]
            rate_med, rate_lo, rate_hi = summary(rates)
            cpu_med, cpu_lo, cpu_hi = summary(cpus)
            medians[side] = (statistics.median(row["wall"] for row in rows), cpu_med, rate_med)
            print(f"{side:9} {rate_med:15.1f} {rate_lo:7.1f} {rate_hi:7.1f} {cpu_med:12.2f} {cpu_lo:6.2f} {cpu_hi:6.2f} "
                  f"{max(row['peak'] for row in rows) / 1024:13.1f} "
                  f"{statistics.median(row['first'] for row in rows):13.2f} "
                  f"{statistics.median(row['last'] for row in rows):12.2f} {sum(row['failed'] for row in rows):7}")
        c_ratio = medians["tessaron"][1] / max(medians["nginx"][1], 1e-9)
        if at_once > 1:
            r_ratio = medians["tessaron"][2] / medians["nginx"][2]
            print(f"files/s ratio tessaron/nginx {r_ratio:.2f} (goal >= 0.8), CPU ratio {c_ratio:.2f}")
        else:
            t_ratio = medians["tessaron"][0] / medians["nginx"][0]
            goal = "1.5" if where.startswith("/dev/shm") else "2.5"
            print(f"time ratio tessaron/nginx {t_ratio:.2f} (goal <= {goal}), CPU ratio {c_ratio:.2f}"
                  + (" (goal <= 1.5)" if goal == "1.5" else ""))
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
