#!/usr/bin/python3
"""Browses for _tessaron._tcp.local. while tessaron-test-server runs twice, and reports as JSON.

    server_mdns_browse.py <tessaron-test-server> <data folder>

Starts the server with --mdns, waits for its service and resolves it, stops the server with
SIGTERM and waits for the goodbye, then starts it again and does the same. Prints one JSON object:
the servers' ready lines, their exit statuses, the resolved services and the timeline of browser
events. Meant to run only inside a private network namespace.
"""

import json
import os
import signal
import subprocess
import sys

from zeroconf import ServiceBrowser, Zeroconf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mdns_browse import SERVICE_TYPE, Events, resolve  # noqa: E402

WAIT = 15.0


def run_once(server, data_dir, round_, zc, events, report):
    log = open(os.path.join(os.path.dirname(data_dir), f"server-{round_}.log"), "w")
    child = subprocess.Popen(
        [server, "--data-dir", data_dir, "--mdns"], stdout=subprocess.PIPE, stderr=log, text=True
    )
    try:
        line = child.stdout.readline().strip()
        if not line:
            report["error"] = f"start {round_}: no ready line"
            return False
        report["lines"].append(line)
        if not events.wait_for("added", round_):
            report["error"] = f"start {round_}: service not found"
            return False
        added = [item for item in events.items if item[1] == "added"]
        report["services"].append(resolve(zc, added[round_ - 1][2], WAIT))

        removed_before = events.count("removed")
        child.send_signal(signal.SIGTERM)
        report["exits"].append(child.wait(WAIT))
        if not events.wait_for("removed", removed_before + 1):
            report["error"] = f"start {round_}: no goodbye after stop"
            return False
        return True
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        log.close()


def main():
    server, data_dir = sys.argv[1:3]
    report = {"lines": [], "exits": [], "services": [], "events": []}
    zc = Zeroconf(interfaces=["127.0.0.1"])
    events = Events(WAIT)
    browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[events.handler])
    try:
        for round_ in (1, 2):
            if not run_once(server, data_dir, round_, zc, events, report):
                break
    finally:
        report["events"] = list(events.items)
        browser.cancel()
        zc.close()
    return report


if __name__ == "__main__":
    print(json.dumps(main()))
