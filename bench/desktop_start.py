#!/usr/bin/python3
"""The desktop program's start and memory, on Xvfb in a private network namespace with a stand-in
tray host (the desktop tests' harness):

  start to loaded page   from starting the program without a configuration until the wizard
                         window's page has loaded (the windows module's "page loaded" log line)
  memory                 resident memory (RSS, and PSS, which counts shared pages once) of the
                         program and all its processes: a configured start with no window (tray
                         and backend only), with the wizard open, and after the wizard closed

Usage: bench/desktop_start.py [--build BUILD] [--rounds N] [--program tessaron|tessaron-framework-check]
"""

import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "desktop" / "shell" / "tests" / "gui"))
import harness  # noqa: E402

harness.enter_session()


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def memory_mib(pid):
    """(RSS, PSS, number of processes, names) of the process tree, in MiB."""
    rss = pss = 0
    names = []
    for member in tree(pid):
        try:
            status = Path(f"/proc/{member}/status").read_text()
            rollup = Path(f"/proc/{member}/smaps_rollup").read_text()
        except OSError:
            continue
        rss += int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        pss += int(re.search(r"^Pss:\s+(\d+)", rollup, re.M).group(1))
        names.append(re.search(r"Name:\s+(\S+)", status).group(1))
    return rss / 1024, pss / 1024, len(names), sorted(set(names))


def settle(pid, seconds=3.0):
    time.sleep(seconds)
    return memory_mib(pid)


def log_time(line):
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def start_to_loaded(program_path, check, tray):
    home = harness.Home("bench")
    try:
        env = home.env(NO_COLOR="1", SPDLOG_LEVEL="info,tessaron_desktop_lib::windows=debug", TESSARON_CHECK_DIR=str(home.root))
        args = [program_path] + (["--window", "wizard"] if check else [])
        started = time.time()
        program = harness.Program(args, env, "bench-desktop-start")
        line = program.wait_log(r".*page loaded window=wizard ok=true.*", timeout=60).group(0)
        loaded = log_time(line) - started
        wizard = memory_mib(program.proc.pid)
        wid = harness.wait_until(lambda: harness.xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid)), 30,
                                 "the wizard window")[0]
        open_memory = settle(program.proc.pid)
        harness.close_window(int(wid))
        harness.wait_until(lambda: not harness.xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid)), 30,
                           "the wizard to close")
        closed_memory = settle(program.proc.pid)
        program.kill()
        return loaded, open_memory, closed_memory
    finally:
        home.remove()


def configured(program_path, tray):
    home = harness.Home("bench")
    try:
        data = home.config / "Tessaron"
        data.mkdir(parents=True)
        (home.root / "Photos").mkdir()
        port = harness.free_port()
        (data / "config.json").write_text(json.dumps({"target_dir": str(home.root / "Photos"), "server_name": "Bench PC",
                                                      "preferred_port": port, "folder_layout": "month"}))
        program = harness.Program([program_path], home.env(), "bench-desktop-configured")
        # The backend listens once the port accepts TLS.
        harness.wait_until(lambda: subprocess.run(["curl", "-sk", "-o", "/dev/null", f"https://127.0.0.1:{port}/info"]).returncode
                           in (0, 22, 56), 30, "the backend")
        memory = settle(program.proc.pid)
        program.kill()
        return memory
    finally:
        home.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--program", default="tessaron")
    options = parser.parse_args()
    os.environ["TESSARON_BUILD"] = options.build
    program_path = str(Path(options.build) / "desktop" / options.program)
    check = options.program != "tessaron"
    tray = harness.TrayHost()
    print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    times = []
    for round_no in range(options.rounds):
        loaded, open_memory, closed_memory = start_to_loaded(program_path, check, tray)
        times.append(loaded)
        print(f"round {round_no + 1}: start to loaded page {loaded:.3f} s; wizard open RSS {open_memory[0]:.0f} MiB "
              f"PSS {open_memory[1]:.0f} MiB in {open_memory[2]} processes; after closing RSS {closed_memory[0]:.0f} MiB "
              f"PSS {closed_memory[1]:.0f} MiB in {closed_memory[2]} processes")
    print(f"start to loaded page: median {statistics.median(times):.3f} s, min {min(times):.3f} s, max {max(times):.3f} s")
    if not check:
        rss, pss, count, names = configured(program_path, tray)
        print(f"configured start, no window: RSS {rss:.1f} MiB, PSS {pss:.1f} MiB in {count} processes ({', '.join(names)})")
        if any("QtWebEngine" in n for n in names):
            print("  a web engine process runs without a window")
    tray.stop()


if __name__ == "__main__":
    main()
