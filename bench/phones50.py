#!/usr/bin/env python3
"""Many phones uploading at once over HTTP/2 against one phone alone.

Starts tessaron-test-server on 127.0.0.1 with a fresh data folder, makes one EC P-256 client
certificate per phone (openssl) and pairs each with a token of its own (a "pair" line on the
server's standard input, then curl POST /pair). Every phone gets a file of random bytes.

Per round, in alternating order:
  single   one phone announces its file (POST /uploads) and sends it in one PATCH;
           timed from the start of the PATCH (connection set-up included) to its 201.
  all      every phone announces its file, then all PATCHes start at once, one HTTP/2
           connection per phone (each with its own certificate); timed from the start of the
           first PATCH to the last 201.
Both sides use `bench_client upload` (libcurl multi interface, streaming from disk). Before each
round every file gets new leading bytes and a new name, so nothing is answered as a duplicate and
the bytes really travel. After each upload the filed copy is looked up in the device's folder of
the target and compared by its BLAKE3 hash (b3sum) with the source.

Prints the rounds, median / min / max of both rates, the server's CPU seconds and peak RSS during
the concurrent part, and the ratio aggregate / single (goal >= 0.8). Exits non-zero on any error.

Usage: bench/phones50.py [build] [phones] [MiB]   (defaults: build, 50, 20; ROUNDS=n, default 3;
BENCH_DIR chooses where the work folder goes)
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import (Tessaron, cleanup, curl, make_cert, random_file, summary,  # noqa: E402
                          workdir)


def b3sums(paths):
    """BLAKE3 hex digests of the files, in order, from one b3sum run."""
    if not paths:
        return []
    out = subprocess.run(["b3sum", "--no-names", *map(str, paths)], check=True,
                         capture_output=True).stdout.decode().split()
    return out


def hex_to_base64url(hexdigest):
    import base64
    return base64.urlsafe_b64encode(bytes.fromhex(hexdigest)).decode().rstrip("=")


def freshen(path: Path):
    """New leading bytes, so the content (and its hash) differs from every earlier round."""
    with open(path, "r+b") as f:
        f.write(os.urandom(64))


class Phone:
    def __init__(self, index, cert, source):
        self.index = index
        self.cert = cert
        self.source = source
        self.folder = None  # the device folder the server files it in
        self.digest_hex = None


def announce(base, phone, name):
    size = phone.source.stat().st_size
    answer = json.loads(curl("--http2", "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                             json.dumps({"name": name, "size": size,
                                         "hash": hex_to_base64url(phone.digest_hex)}),
                             f"{base}/uploads", cert=phone.cert))
    if answer.get("duplicate") or not answer.get("upload_id") or answer.get("offset") != 0:
        raise RuntimeError(f"announcement of {name} was not a new session: {answer}")
    return answer["upload_id"]


def run_uploads(client, work, base, jobs, tag):
    """Runs the PATCHes of jobs [(phone, upload_id)] at once; (wall seconds, per-upload lines, errors)."""
    job_file = work / f"jobs-{tag}.tsv"
    job_file.write_text("".join(f"{base}/uploads/{upload_id}\t{phone.cert[0]}\t{phone.cert[1]}\t{phone.source}\n"
                                for phone, upload_id in jobs))
    done = subprocess.run([str(client), "upload", str(job_file)], capture_output=True, text=True)
    wall = None
    results = {}
    errors = []
    for line in done.stdout.splitlines():
        words = line.split(" ", 9)
        if words[0] == "upload":
            index, status, curl_code, seconds, body = int(words[1]), int(words[3]), int(words[5]), float(words[7]), \
                words[9] if len(words) > 9 else ""
            results[index] = (status, curl_code, seconds, body)
        elif words[0] == "uploads":
            wall = float(words[5])
    for i, (phone, _) in enumerate(jobs):
        if i not in results:
            errors.append(f"{tag}: phone {phone.index}: no result")
            continue
        status, curl_code, _, body = results[i]
        try:
            answer = json.loads(body)
        except ValueError:
            answer = {}
        if status != 201 or curl_code != 0 or answer.get("stored") is not True or answer.get("duplicate"):
            errors.append(f"{tag}: phone {phone.index}: status {status} curl {curl_code} body {body!r}")
    if wall is None:
        errors.append(f"{tag}: bench_client failed: {done.stderr.strip()}")
        wall = float("nan")
    elif done.stderr.strip():
        errors.append(f"{tag}: {done.stderr.strip()}")
    return wall, errors


def verify_filed(target, jobs, names, tag):
    """Every upload's filed copy is there once, in its device's folder, with the source's bytes."""
    errors = []
    found = []
    for (phone, _), name in zip(jobs, names):
        copies = list((target / phone.folder).rglob(name))
        if len(copies) != 1:
            errors.append(f"{tag}: phone {phone.index}: {len(copies)} filed copies of {name}")
            continue
        found.append((phone, copies[0]))
    for (phone, path), digest in zip(found, b3sums([p for _, p in found])):
        if digest != phone.digest_hex or path.stat().st_size != phone.source.stat().st_size:
            errors.append(f"{tag}: phone {phone.index}: filed bytes of {path} differ from the source")
    for _, path in found:
        path.unlink()  # keeps the disk from filling over the rounds
    return errors


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    phones_count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rounds = int(os.environ.get("ROUNDS", "3"))
    client = build / "bench" / "bench_client"
    size = size_mib << 20
    work = workdir("tessaron-bench-phones50-")
    server = None
    errors = []
    try:
        (work / "certs").mkdir()
        (work / "files").mkdir()
        server = Tessaron(build, work / "tessaron")
        base = f"https://127.0.0.1:{server.port}"
        target = work / "tessaron" / "target"
        phones = []
        for i in range(phones_count):
            cert = make_cert(work / "certs", f"phone{i:02}", f"bench phone {i:02}")
            source = work / "files" / f"phone{i:02}.bin"
            random_file(source, size)
            phone = Phone(i, cert, source)
            token = server.pair_token() if i == 0 else server.new_pair_token()
            paired = server.pair(cert, f"Phone {i:02}", token)
            phone.folder = paired["device_name"]
            phones.append(phone)

        load_before = os.getloadavg()
        print(f"{phones_count} phones, {size_mib} MiB each, HTTP/2, 127.0.0.1, {rounds} alternating rounds; "
              f"{os.cpu_count()} CPUs, load average {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}")
        print(f"{'round':>5} {'single s':>9} {'single MiB/s':>13} {'all s':>8} {'aggregate MiB/s':>16} "
              f"{'server CPU s':>13} {'peak RSS MiB':>13} {'errors':>7}")
        singles, aggregates, cpus, peaks = [], [], [], []
        for r in range(rounds):
            round_errors = []
            figures = {}
            order = ("single", "all") if r % 2 == 0 else ("all", "single")
            for side in order:
                chosen = phones[:1] if side == "single" else phones
                for phone in chosen:
                    freshen(phone.source)
                for phone, digest in zip(chosen, b3sums([p.source for p in chosen])):
                    phone.digest_hex = digest
                names = [f"r{r}-{side}-phone{p.index:02}.bin" for p in chosen]
                jobs = [(p, announce(base, p, name)) for p, name in zip(chosen, names)]
                server.reset_peak()
                cpu0 = server.cpu_seconds()
                wall, run_errors = run_uploads(client, work, base, jobs, f"round {r + 1} {side}")
                cpu = server.cpu_seconds() - cpu0
                peak = server.peak_rss_kib()
                round_errors += run_errors
                round_errors += verify_filed(target, jobs, names, f"round {r + 1} {side}")
                figures[side] = (wall, cpu, peak)
            single_s = figures["single"][0]
            all_s, cpu, peak = figures["all"]
            singles.append(size_mib / single_s)
            aggregates.append(size_mib * phones_count / all_s)
            cpus.append(cpu)
            peaks.append(peak)
            errors += round_errors
            print(f"{r + 1:>5} {single_s:9.3f} {singles[-1]:13.1f} {all_s:8.3f} {aggregates[-1]:16.1f} "
                  f"{cpu:13.2f} {peak / 1024:13.1f} {len(round_errors):>7}")
            for e in round_errors:
                print("  error:", e)

        print()
        for label, values in (("single MiB/s", singles), ("aggregate MiB/s", aggregates),
                              ("server CPU s (all)", cpus), ("peak RSS MiB (all)", [p / 1024 for p in peaks])):
            med, lo, hi = summary(values)
            print(f"{label:20} median {med:9.2f}  min {lo:9.2f}  max {hi:9.2f}")
        ratio = summary(aggregates)[0] / summary(singles)[0]
        load_after = os.getloadavg()
        print(f"ratio aggregate/single (medians): {ratio:.3f} (goal >= 0.8: {'met' if ratio >= 0.8 else 'missed'})")
        print(f"errors: {len(errors)}; load average after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}")
    except Exception as e:  # any failure counts as an error and ends the run
        errors.append(f"{type(e).__name__}: {e}")
        print("error:", errors[-1], file=sys.stderr)
    finally:
        if server is not None:
            server.stop()
            if errors:
                log = (work / "tessaron" / "server.log").read_text(errors="replace").splitlines()
                print("last server log lines:", *log[-20:], sep="\n  ", file=sys.stderr)
        cleanup(work)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
