#!/usr/bin/env python3
"""GET /info over HTTP/2 at 50 connections x 10 streams, against nginx serving a static file of the
same size, with the same client (bench_client: libcurl's multi interface, HTTP/2 multiplexing,
client certificate). Alternating rounds; prints requests per second.

Usage: bench/info_vs_nginx.py [build-folder] (ROUNDS=n, SECONDS=s)
"""

import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import cleanup, curl, make_cert, run, summary, tessaron_and_nginx, workdir  # noqa: E402


def rps(build, url, client, seconds):
    out = run(str(build / "bench" / "bench_client"), "load", url, str(client[0]), str(client[1]), "50", "10",
              str(seconds)).stdout.decode()
    return float(out.split("rps")[1])


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    rounds = int(os.environ.get("ROUNDS", "5"))
    seconds = os.environ.get("SECONDS", "5")
    work = workdir("tessaron-bench-info-")
    try:
        client = make_cert(work, "client", "bench phone")
        with tessaron_and_nginx(build, work, client) as (tess, ngx):
            info = curl("--http2", f"https://127.0.0.1:{tess.port}/info", cert=client)
            (ngx.work / "store" / "info.json").write_bytes(info)
            results = {"tessaron": [], "nginx": []}
            for _ in range(rounds):
                results["tessaron"].append(rps(build, f"https://127.0.0.1:{tess.port}/info", client, seconds))
                results["nginx"].append(rps(build, f"https://127.0.0.1:{ngx.port}/info.json", client, seconds))
        print(f"GET /info ({len(info)} bytes), HTTP/2, 50 connections x 10 streams, {rounds} rounds of {seconds} s")
        for name, values in results.items():
            med, lo, hi = summary(values)
            print(f"{name:9} median {med:9.0f} rps  min {lo:9.0f}  max {hi:9.0f}")
        ratio = summary(results["tessaron"])[0] / summary(results["nginx"])[0]
        print(f"ratio tessaron/nginx {ratio:.3f} (goal >= 1.0)")
    finally:
        cleanup(work)


if __name__ == "__main__":
    main()
