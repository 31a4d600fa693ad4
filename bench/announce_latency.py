#!/usr/bin/env python3
"""Announcing files (POST /uploads) to a device whose index holds 100,000 entries: median and p99
latency over one HTTP/2 connection (bench_client announce). New files first, each of which opens a
session (so sessions.json, rewritten whole and synced each time, grows by one session per
announcement), then files the index already lists, answered as duplicates.

Usage: bench/announce_latency.py [build-folder] [entries] [announcements]
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import Tessaron, cleanup, make_cert, run, workdir  # noqa: E402


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    count = sys.argv[3] if len(sys.argv) > 3 else "2000"
    work = workdir("tessaron-bench-announce-")
    try:
        client = make_cert(work, "client", "bench phone")
        tess = Tessaron(build, work / "tessaron")
        tess.pair(client)
        fp = json.loads((work / "tessaron" / "data" / "paired_devices.json").read_text())[0]["fingerprint"]
        tess.stop()
        index = work / "tessaron" / "data" / "index"
        index.mkdir(exist_ok=True)
        target = work / "tessaron" / "target"
        items = [{"name": f"IMG_{i}.jpg", "size": 1000 + i, "hash": "B" * 42 + "A",
                  "stored_path": str(target / "bench phone" / "2026" / "2026-01" / f"IMG_{i}.jpg")}
                 for i in range(entries)]
        (index / f"{fp}.json").write_text(json.dumps({"entries": items}, separators=(",", ":")))
        tess = Tessaron(build, work / "tessaron")
        for kind in ("new", "known"):
            out = run(str(build / "bench" / "bench_client"), "announce", f"https://127.0.0.1:{tess.port}",
                      str(client[0]), str(client[1]), count, kind).stdout.decode().strip()
            print(f"index entries: {entries}; {kind:5} files: {out} (goal: median < 2 ms)")
        tess.stop()
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
