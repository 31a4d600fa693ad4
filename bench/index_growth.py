#!/usr/bin/env python3
"""The device index as it grows: the index file preloaded to 0, 10,000, 50,000 and 100,000 entries
(written in the index file's form while the server is stopped), then 200 new small files from that
phone over one HTTP/2 connection (bench_client photos: announce + one PATCH each), against nginx
PUT + fdatasync of the same files with the same client, alternating, ROUNDS rounds per size.

Per size: time per file (median over the rounds of each round's median), server CPU and bytes
handed to write calls per file, the server's resident set after the files and its peak, and the
time of the first announcement after the start (the one that reads the index file). The last
line gives how much CPU per file each existing entry adds.

Usage: bench/index_growth.py [build-folder] [sizes...] (ROUNDS=n, default 3; FILES=n, default 200)
"""

import json
import os
import shutil
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (Nginx, cleanup, make_cert, photo_list, photos_client, photos_round,  # noqa: E402
                          prepared_server, random_photos, summary, workdir)


def preloaded_server(build, work: Path, client, entries: int):
    def preload(data: Path, fingerprint: str):
        index = data / "index"
        index.mkdir(exist_ok=True)
        target = work / "target" / "bench phone"
        items = [{"name": f"IMG_2026{i % 1231:04}_{i:06}.jpg", "size": 100_000 + i * 7, "hash": f"{i:0>43}",
                  "stored_path": str(target / "2026" / f"2026-{i % 12 + 1:02}" / f"IMG_2026{i % 1231:04}_{i:06}.jpg"),
                  "capture_time": "2026-05-01T10:00:00Z"} for i in range(entries)]
        (index / f"{fingerprint}.json").write_text(json.dumps({"entries": items}, separators=(",", ":"),
                                                              ensure_ascii=False))
    return prepared_server(build, work, client, preload)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    sizes = [int(a) for a in sys.argv[2:]] or [0, 10_000, 50_000, 100_000]
    rounds = int(os.environ.get("ROUNDS", "3"))
    files = int(os.environ.get("FILES", "200"))
    work = workdir("tessaron-bench-index-")
    try:
        client = make_cert(work, "client", "bench phone")
        photos = random_photos(work / "photos", files, lambda i: f"small_{i:04}.jpg", lambda i: 4096 + i)
        ngx = Nginx(work / "nginx")
        results = []
        for entries in sizes:
            rows = {"tessaron": [], "nginx": []}
            for r in range(rounds):
                for side in (("tessaron", "nginx") if r % 2 == 0 else ("nginx", "tessaron")):
                    listing = photo_list(work / "list.txt", photos, f"r{r}-")
                    if side == "nginx":
                        cpu0 = ngx.cpu_seconds()
                        result = photos_client(build, side, ngx.port, client, listing, ngx.work / "store")
                        rows[side].append({"time": statistics.median(result.per_file),
                                           "cpu": (ngx.cpu_seconds() - cpu0) / files, "failed": result.failed})
                        shutil.rmtree(ngx.work / "store" / "in", ignore_errors=True)
                        continue
                    tess = preloaded_server(build, work / f"tessaron-{entries}-{r}", client, entries)
                    result, server = photos_round(build, tess, client, listing)
                    rows[side].append({"time": statistics.median(result.per_file),
                                       "cpu": server["cpu"] / files, "bytes": server["bytes"] / files,
                                       "rss": server["rss"], "peak": server["peak"],
                                       "first": result.announce[0] if result.announce else float("nan"),
                                       "failed": result.failed})
            results.append((entries, rows))

        print(f"index growth: {files} new files of about 4 KiB per round, {rounds} alternating rounds per size, "
              f"one HTTP/2 connection, work folder in {os.environ.get('BENCH_DIR', '/tmp')}")
        print(f"{'entries':>8} {'server':9} {'ms/file med':>11} {'min':>7} {'max':>7} {'CPU ms/file':>11} "
              f"{'KiB written/file':>16} {'RSS MiB':>8} {'peak MiB':>8} {'first announce ms':>17} {'failed':>6}")
        cpu_at = {}
        for entries, rows in results:
            for side in ("tessaron", "nginx"):
                rs = rows[side]
                t_med, t_lo, t_hi = summary([x["time"] for x in rs])
                cpu = statistics.median(x["cpu"] for x in rs) * 1000
                failed = sum(x["failed"] for x in rs)
                if side == "tessaron":
                    cpu_at[entries] = cpu
                    print(f"{entries:8} {side:9} {t_med:11.2f} {t_lo:7.2f} {t_hi:7.2f} {cpu:11.3f} "
                          f"{statistics.median(x['bytes'] for x in rs) / 1024:16.1f} "
                          f"{statistics.median(x['rss'] for x in rs) / 1024:8.1f} "
                          f"{max(x['peak'] for x in rs) / 1024:8.1f} "
                          f"{statistics.median(x['first'] for x in rs):17.2f} {failed:6}")
                else:
                    print(f"{entries:8} {side:9} {t_med:11.2f} {t_lo:7.2f} {t_hi:7.2f} {cpu:11.3f} "
                          f"{'':16} {'':8} {'':8} {'':17} {failed:6}")
        base = cpu_at.get(0)
        if base is not None:
            for entries, cpu in cpu_at.items():
                if entries:
                    print(f"CPU per file grows by {(cpu - base) * 1000 / entries:.3f} us per existing entry "
                          f"from 0 to {entries} entries (goal <= 0.3)")
        print("goals: RSS at 50,000 entries < 96 MiB; first announcement at 100,000 entries < 250 ms")
        ngx.stop()
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
