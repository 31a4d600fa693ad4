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

The floor (bench_floor) runs in the same rounds: the durable steps of storing each file with plain
system calls and no network, once per set of syncs in FLOORS (default "minimal kept all": the
temporary file's sync alone, the syncs the server keeps, the seven it synced before), each in a
fresh folder beside the servers'. Its CPU is its own thread's for the steps; its time per file
leaves out reading the source (a server gets the bytes from the network).

With BEFORE=folder, the tessaron-test-server of another build (folder/core/tessaron-test-server)
takes part as the side "before", for figures of two versions in one run.

Usage: bench/photos_vs_nginx.py [build-folder] [files] (ROUNDS=n, default 3; AT_ONCE=n, default 1;
BENCH_DIR=/dev/shm for a run without the disk; FLOORS="minimal kept all"; BEFORE=build-folder)
"""

import os
import random
import shutil
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (Nginx, PhotosRun, Tessaron, cleanup, make_cert, photo_list, photos_client,  # noqa: E402
                          random_photos, run, summary, workdir)


def make_photos(folder: Path, count: int, seed=7):
    rng = random.Random(seed)
    return random_photos(folder, count, lambda i: f"IMG_{i:05}.jpg", lambda i: rng.randint(100 << 10, 1 << 20))


def tenth(values, last=False):
    n = max(1, len(values) // 10)
    return statistics.median(values[-n:] if last else values[:n])


def floor_run(build: Path, folder: Path, listing: Path, syncs: str, at_once: int):
    """One bench_floor run in a fresh folder: the run and its own CPU seconds."""
    args = [str(build / "bench" / "bench_floor"), str(folder), str(listing), "--syncs", syncs]
    if at_once > 1:
        args += ["--at-once", str(at_once)]
    lines = run(*args, timeout=3600).stdout.decode().splitlines()
    shutil.rmtree(folder, ignore_errors=True)
    return PhotosRun(lines), float(lines[-1].split()[7])


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(os.environ.get("ROUNDS", "3"))
    at_once = int(os.environ.get("AT_ONCE", "1"))
    floors = os.environ.get("FLOORS", "minimal kept all").split()
    work = workdir("tessaron-bench-photos-")
    try:
        photos = make_photos(work / "photos", count)
        total_mib = sum(p.stat().st_size for p, _ in photos) / (1 << 20)
        client = make_cert(work, "client", "bench phone")
        ngx = Nginx(work / "nginx")
        before = os.environ.get("BEFORE")
        sides = ["tessaron", "nginx"] + [f"floor-{f}" for f in floors] + (["before"] if before else [])
        figures = {side: [] for side in sides}
        load_before = load()
        for r in range(rounds):
            # Each round starts with another side, so that every side meets the load of each moment.
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            for side in order:
                listing = photo_list(work / f"list-{side}.txt", photos, f"r{r}-")
                if side.startswith("floor-"):
                    result, cpu = floor_run(build, work / f"{side}-{r}", listing, side[len("floor-"):], at_once)
                    figures[side].append({"wall": result.wall, "cpu": cpu, "peak": 0, "failed": result.failed,
                                          "first": tenth(result.per_file),
                                          "last": tenth(result.per_file, last=True)})
                    continue
                if side in ("tessaron", "before"):
                    server = Tessaron(build if side == "tessaron" else Path(before).resolve(), work / f"{side}-{r}")
                    server.pair(client)
                else:
                    server = ngx
                server.reset_peak()
                cpu0 = server.cpu_seconds()
                result = photos_client(build, "nginx" if side == "nginx" else "tessaron", server.port, client, listing,
                                       ngx.work / "store" if side == "nginx" else None, at_once)
                per_file, wall, failed = result.per_file, result.wall, result.failed
                cpu = server.cpu_seconds() - cpu0
                peak = server.peak_rss_kib()
                figures[side].append({"wall": wall, "cpu": cpu, "peak": peak, "failed": failed,
                                      "first": tenth(per_file), "last": tenth(per_file, last=True)})
                if side != "nginx":
                    server.stop()
                    shutil.rmtree(server.work, ignore_errors=True)
                else:
                    shutil.rmtree(ngx.work / "store" / "in", ignore_errors=True)
        ngx.stop()
        where = os.environ.get("BENCH_DIR", "/tmp")
        overlap = f", {at_once} files at once" if at_once > 1 else ""
        print(f"{count} files of 100 KiB to 1 MiB ({total_mib:.0f} MiB), one phone, one HTTP/2 connection{overlap}, "
              f"{rounds} alternating rounds, work folder in {where}; load average {load_before} before, "
              f"{load()} after")
        print(f"{'side':13} {'files/s median':>15} {'min':>7} {'max':>7} {'ms/file':>8} {'CPU ms/file':>12} "
              f"{'min':>6} {'max':>6} {'peak RSS MiB':>13} {'first 10% ms':>13} {'last 10% ms':>12} {'failed':>7}")
        medians = {}
        for side, rows in figures.items():
            rates = [count / row["wall"] for row in rows]
            cpus = [row["cpu"] * 1000 / count for row in rows]
            rate_med, rate_lo, rate_hi = summary(rates)
            cpu_med, cpu_lo, cpu_hi = summary(cpus)
            wall_med = statistics.median(row["wall"] for row in rows)
            medians[side] = (wall_med, cpu_med, rate_med)
            peak = max(row["peak"] for row in rows) / 1024
            print(f"{side:13} {rate_med:15.1f} {rate_lo:7.1f} {rate_hi:7.1f} {wall_med * 1000 / count:8.2f} "
                  f"{cpu_med:12.2f} {cpu_lo:6.2f} {cpu_hi:6.2f} "
                  f"{(f'{peak:.1f}' if peak else '-'):>13} "
                  f"{statistics.median(row['first'] for row in rows):13.2f} "
                  f"{statistics.median(row['last'] for row in rows):12.2f} {sum(row['failed'] for row in rows):7}")
        tess, ngx_m = medians["tessaron"], medians["nginx"]
        if at_once > 1:
            print(f"files/s ratio tessaron/nginx {tess[2] / ngx_m[2]:.2f} (goal >= 0.8), "
                  f"CPU ratio {tess[1] / max(ngx_m[1], 1e-9):.2f}")
        else:
            print(f"time ratio tessaron/nginx {tess[0] / ngx_m[0]:.2f} (goal <= 2.0), "
                  f"CPU ratio {tess[1] / max(ngx_m[1], 1e-9):.2f}")
        if before:
            old = medians["before"]
            print(f"tessaron/before: time {tess[0] / old[0]:.2f}, CPU {tess[1] / max(old[1], 1e-9):.2f}")
        for side in sides[2:]:
            if not side.startswith("floor-"):
                continue
            floor = medians[side]
            goal = " (goal <= 1.5)" if side == "floor-kept" and at_once == 1 else ""
            print(f"tessaron/{side}: time {tess[0] / floor[0]:.2f}{goal}, CPU {tess[1] / max(floor[1], 1e-9):.2f}{goal}"
                  f"; nginx/{side}: time {ngx_m[0] / floor[0]:.2f}, CPU {ngx_m[1] / max(floor[1], 1e-9):.2f}")
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
