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
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_tessaron._tcp.local."
WAIT = 15.0


class Events:
    def __init__(self):
        self.cond = threading.Condition()
        self.items = []  # (seconds since start, "added"/"removed"/"updated", name)
        self.start = time.monotonic()

    def handler(self, zeroconf, service_type, name, state_change):
        kind = {
            ServiceStateChange.Added: "added",
            ServiceStateChange.Removed: "removed",
            ServiceStateChange.Updated: "updated",
        }[state_change]
        with self.cond:
            self.items.append((time.monotonic() - self.start, kind, name))
            self.cond.notify_all()

    def count(self, kind):
        return sum(1 for item in self.items if item[1] == kind)

    def wait_for(self, kind, count):
        """Waits until `count` events of that kind have been seen."""
        with self.cond:
            return self.cond.wait_for(lambda: self.count(kind) >= count, WAIT)


def resolve(zc, name):
    info = zc.get_service_info(SERVICE_TYPE, name, timeout=int(WAIT * 1000))
    if info is None:
        return None
    return {
        "name": name,
        "port": info.port,
        "addresses": sorted(info.parsed_addresses()),
        "txt": {
            key.decode(): (value.decode() if value is not None else None)
            for key, value in info.properties.items()
        },
    }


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
        report["services"].append(resolve(zc, added[round_ - 1][2]))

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
    events = Events()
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
