"""Helpers shared by the benchmark scripts: certificates, servers on 127.0.0.1, process figures."""

import contextlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_cert(folder: Path, name: str, cn: str, rsa=False):
    """A self-signed certificate and key (EC P-256 unless rsa) in folder/name.{crt,key}."""
    key, crt = folder / f"{name}.key", folder / f"{name}.crt"
    algo = ["-newkey", "rsa:2048"] if rsa else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    run("openssl", "req", "-x509", *algo, "-nodes", "-keyout", str(key), "-out", str(crt),
        "-days", "2", "-subj", f"/CN={cn}")
    return crt, key


def proc_cpu_seconds(pid: int) -> float:
    """User plus system CPU seconds of a process and its reaped children so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def proc_peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def reset_peak_rss(pid: int):
    # "5" resets the peak resident set size (VmHWM) to the current one
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def fdatasync(path: Path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)


def random_file(path: Path, size: int):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n


def summary(values):
    return statistics.median(values), min(values), max(values)


def b3sum_base64url(path: Path) -> str:
    import base64
    hexdigest = run("b3sum", "--no-names", str(path)).stdout.decode().split()[0]
    return base64.urlsafe_b64encode(bytes.fromhex(hexdigest)).decode().rstrip("=")


def b3sum_many(paths):
    """The base64url hash texts of many files, in their order, from a few b3sum runs."""
    import base64
    digests = []
    paths = list(paths)
    for start in range(0, len(paths), 500):
        out = run("b3sum", "--no-names", *[str(p) for p in paths[start:start + 500]]).stdout.decode().split()
        digests += [base64.urlsafe_b64encode(bytes.fromhex(h)).decode().rstrip("=") for h in out]
    return digests


def proc_io_write_chars(pid: int) -> int:
    """Bytes the process has handed to write calls so far (wchar of /proc/PID/io)."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    return 0


def proc_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Nginx:
    """nginx on 127.0.0.1: TLS 1.3 only, HTTP/2, any client certificate, WebDAV PUT into a folder."""

    def __init__(self, work: Path):
        self.work = work
        self.port = free_port()
        (work / "store").mkdir(parents=True, exist_ok=True)
        (work / "body-tmp").mkdir(exist_ok=True)
        (work / "logs").mkdir(exist_ok=True)
        (work / "store" / "info.json").write_text(json.dumps({"v": 1, "server_name": "bench", "free_space_bytes": 123456789012}))
        crt, key = make_cert(work, "nginx", "nginx")
        conf = work / "nginx.conf"
        conf.write_text(f"""
user root;
worker_processes auto;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    # nginx closes an HTTP/2 connection after 1000 requests by default, failing the streams
    # still in flight; the load benchmark keeps its connections for the whole round.
    keepalive_requests 1000000000;
    client_body_temp_path {work}/body-tmp;
    proxy_temp_path {work}/body-tmp;
    fastcgi_temp_path {work}/body-tmp;
    uwsgi_temp_path {work}/body-tmp;
    scgi_temp_path {work}/body-tmp;
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        ssl_verify_client optional_no_ca;
        client_max_body_size 0;
        root {work}/store;
        location / {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def worker_pids(self):
        out = run("pgrep", "-P", str(self.proc.pid)).stdout.decode().split()
        return [int(p) for p in out]

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(p) for p in [self.proc.pid] + self.worker_pids())

    def peak_rss_kib(self):
        return max([proc_peak_rss_kib(p) for p in self.worker_pids()] or [0])

    def reset_peak(self):
        for p in self.worker_pids():
            reset_peak_rss(p)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class Tessaron:
    """tessaron-test-server on 127.0.0.1 with a fresh data folder; devices pair with its token.

    new_pair_token asks the server for another token (a "pair" line on its standard input), for
    pairing more than one device.
    """

    def __init__(self, build: Path, work: Path):
        self.work = work
        data = work / "data"
        data.mkdir(parents=True, exist_ok=True)
        (work / "target").mkdir(exist_ok=True)
        (data / "config.json").write_text(json.dumps(
            {"target_dir": str(work / "target"), "server_name": "bench", "preferred_port": 0,
             "folder_layout": "month"}, indent=2))
        self.proc = subprocess.Popen([str(build / "core" / "tessaron-test-server"), "--data-dir", str(data),
                                      "--bind", "127.0.0.1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(work / "server.log", "wb"))
        line = self.proc.stdout.readline()
        info = json.loads(line)
        self.port = info["port"]
        self.token = info["pairing"]["token"]

    def pair_token(self):
        return self.token

    def pair(self, client, device_name="bench phone", token=None):
        """Pairs the client certificate with the current token (or the one given); the answer."""
        body = json.dumps({"v": 1, "token": token or self.token, "device_name": device_name})
        return json.loads(curl("--http2", "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                               body, f"https://127.0.0.1:{self.port}/pair", cert=client))

    def new_pair_token(self):
        self.proc.stdin.write(b"pair\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "pairing" not in answer:
            raise RuntimeError(f"no new pairing token: {answer}")
        self.token = answer["pairing"]["token"]
        return self.token

    def cpu_seconds(self):
        return proc_cpu_seconds(self.proc.pid)

    def peak_rss_kib(self):
        return proc_peak_rss_kib(self.proc.pid)

    def reset_peak(self):
        reset_peak_rss(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def curl(*args, cert=None, timeout=600):
    base = ["curl", "-sS", "-k", "--fail-with-body"]
    if cert:
        base += ["--cert", str(cert[0]), "--key", str(cert[1])]
    return subprocess.run(base + list(args), check=True, capture_output=True, timeout=timeout).stdout


def workdir(prefix):
    base = Path(os.environ.get("BENCH_DIR", tempfile.gettempdir()))
    return Path(tempfile.mkdtemp(prefix=prefix, dir=base))


def cleanup(path: Path):
    shutil.rmtree(path, ignore_errors=True)


# The photo runs: bench_client photos sends the files of a listing one after the other (or `at_once`
# at a time) over one HTTP/2 connection, to Tessaron an announcement and one PATCH each, to nginx a
# PUT and then an fdatasync of the stored copy.

def photo_list(path: Path, photos, prefix, part=None):
    """The client's listing: per file the name sent (with the prefix), its size, its hash, the
    source and how many of its bytes to send (all of them, or `part`)."""
    with open(path, "w") as f:
        for source, digest in photos:
            size = source.stat().st_size
            f.write(f"{prefix}{source.name}\t{size}\t{digest}\t{source}\t{part or size}\n")
    return path


class PhotosRun:
    """What one bench_client photos run printed: per file the announcement's (or for nginx
    nothing's) and the upload's milliseconds, the whole run's seconds and the failed files."""

    def __init__(self, lines):
        rows = [line.split() for line in lines if line.startswith("file ")]
        self.announce = [float(r[3]) for r in rows]
        self.send = [float(r[5]) for r in rows]
        self.per_file = [a + s for a, s in zip(self.announce, self.send)]
        last = lines[-1].split()
        self.failed = int(last[3])
        self.wall = float(last[5])


def photos_client(build: Path, side: str, port: int, client, listing: Path, store: Path = None,
                  at_once=1) -> PhotosRun:
    args = [str(build / "bench" / "bench_client"), "photos", side, f"https://127.0.0.1:{port}",
            str(client[0]), str(client[1]), str(listing)]
    if store:
        args.append(str(store))
    if at_once > 1:
        args += ["--at-once", str(at_once)]
    return PhotosRun(run(*args, timeout=3600).stdout.decode().splitlines())


def random_photos(folder: Path, count: int, name, size):
    """count files of random bytes in folder, the i-th named name(i) and size(i) bytes long: a list
    of (path, hash text)."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = folder / name(i)
        path.write_bytes(os.urandom(size(i)))
        paths.append(path)
    return list(zip(paths, b3sum_many(paths)))


@contextlib.contextmanager
def tessaron_and_nginx(build: Path, work: Path, client):
    """A Tessaron in work/tessaron with the client paired, and an nginx in work/nginx; both are
    stopped when the block ends."""
    tess = Tessaron(build, work / "tessaron")
    ngx = None
    try:
        tess.pair(client)
        ngx = Nginx(work / "nginx")
        yield tess, ngx
    finally:
        if ngx is not None:
            ngx.stop()
        tess.stop()


def photos_round(build: Path, tess: "Tessaron", client, listing: Path):
    """One bench_client photos run against a started Tessaron, which is stopped and its folder
    removed afterwards: the run, and the server's figures over it: CPU seconds, bytes handed to
    write calls, resident set after the run and its peak (KiB)."""
    try:
        pid = tess.proc.pid
        tess.reset_peak()
        cpu0, wchar0 = tess.cpu_seconds(), proc_io_write_chars(pid)
        result = photos_client(build, "tessaron", tess.port, client, listing)
        figures = {"cpu": tess.cpu_seconds() - cpu0, "bytes": proc_io_write_chars(pid) - wchar0,
                   "rss": proc_rss_kib(pid), "peak": tess.peak_rss_kib()}
    finally:
        tess.stop()
        shutil.rmtree(tess.work, ignore_errors=True)
    return result, figures


def prepared_server(build: Path, work: Path, client, prepare) -> "Tessaron":
    """A Tessaron with the client paired, restarted after prepare(data folder, the phone's
    fingerprint) changed its state files while it was stopped."""
    tess = Tessaron(build, work)
    tess.pair(client)
    fingerprint = json.loads((work / "data" / "paired_devices.json").read_text())[0]["fingerprint"]
    tess.stop()
    prepare(work / "data", fingerprint)
    return Tessaron(build, work)
