#!/usr/bin/env python3
"""Open upload sessions as they pile up: sessions.json preloaded with 0, 5,000 and 20,000 open
sessions of the phone (written in the file's form while the server is stopped), then REQUESTS
small files announced one after the other over one HTTP/2 connection, each followed by a PATCH
with its first 16 KiB only (answered 204, so every file stays an open session and both requests
rewrite the session file). Per size: the announcement's and the PATCH's time (median, min, max
over all requests of all rounds), and the server's resident set afterwards.

Usage: bench/session_growth.py [build-folder] [sizes...] (ROUNDS=n, default 3; REQUESTS=n, default 200)
"""

import json
import os
import statistics
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (cleanup, make_cert, photo_list, photos_round, prepared_server,  # noqa: E402
                          random_photos, workdir)

PART = 16 << 10


def preloaded_server(build, work: Path, client, sessions: int):
    def preload(data: Path, fingerprint: str):
        now = int(time.time())
        items = [{"id": uuid.uuid4().hex, "device_fp": fingerprint, "name": f"IMG_{i:06}.jpg", "size": 2_000_000 + i,
                  "hash": f"{i:0>43}", "capture_time": "2026-05-01T10:00:00Z", "mime": "image/jpeg",
                  "created_at": now, "last_progress": now} for i in range(sessions)]
        (data / "sessions.json").write_text(json.dumps(items, separators=(",", ":")))
    return prepared_server(build, work, client, preload)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    sizes = [int(a) for a in sys.argv[2:]] or [0, 5_000, 20_000]
    rounds = int(os.environ.get("ROUNDS", "3"))
    requests = int(os.environ.get("REQUESTS", "200"))
    work = workdir("tessaron-bench-sessions-")
    try:
        client = make_cert(work, "client", "bench phone")
        photos = random_photos(work / "photos", requests, lambda i: f"part_{i:04}.jpg", lambda i: 4 * PART + i)
        print(f"session growth: {requests} announcements and PATCHes of {PART >> 10} KiB per round, "
              f"{rounds} rounds per size, one HTTP/2 connection, work folder in {os.environ.get('BENCH_DIR', '/tmp')}")
        print(f"{'sessions':>8} {'announce ms med':>15} {'min':>7} {'max':>7} {'PATCH ms med':>12} {'min':>7} "
              f"{'max':>7} {'RSS MiB':>8}")
        for sessions in sizes:
            announce, patch, rss = [], [], []
            for r in range(rounds):
                listing = photo_list(work / "list.txt", photos, f"r{r}-", part=PART)
                tess = preloaded_server(build, work / f"tessaron-{sessions}-{r}", client, sessions)
                result, server = photos_round(build, tess, client, listing)
                announce += result.announce
                patch += result.send
                rss.append(server["rss"])
            print(f"{sessions:8} {statistics.median(announce):15.2f} {min(announce):7.2f} {max(announce):7.2f} "
                  f"{statistics.median(patch):12.2f} {min(patch):7.2f} {max(patch):7.2f} "
                  f"{statistics.median(rss) / 1024:8.1f}")
        print("goal: announcement median under 8 ms with 5,000 open sessions")
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
