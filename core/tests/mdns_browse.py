#!/usr/bin/python3
"""Browses for _tessaron._tcp.local. while a tessaron-mdns-probe announces, and reports as JSON.

    mdns_browse.py <probe> <server name> <fingerprint> <port> [<replacement port>]

Starts the probe, waits for the service, resolves it, optionally has the probe replace its
announcement with another port, then ends the probe's input and waits for the goodbye. Prints one
JSON object: the timeline of browser events and the resolved services with their record TTLs.
Meant to run only inside a private network namespace.
"""

import json
import subprocess
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf.const import _CLASS_IN, _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT

SERVICE_TYPE = "_tessaron._tcp.local."
WAIT = 10.0


class Events:
    """The browser's events as they come; server_mdns_browse.py uses it too."""

    def __init__(self, wait=WAIT):
        self.cond = threading.Condition()
        self.items = []  # (seconds since start, "added"/"removed"/"updated", name)
        self.start = time.monotonic()
        self.wait = wait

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
            return self.cond.wait_for(lambda: self.count(kind) >= count, self.wait)


def ttl_of(zc, name, type_):
    records = zc.cache.get_all_by_details(name, type_, _CLASS_IN)
    return sorted({record.ttl for record in records})


def resolve(zc, name, wait=WAIT):
    info = zc.get_service_info(SERVICE_TYPE, name, timeout=int(wait * 1000))
    if info is None:
        return None
    host = info.server
    return {
        "name": name,
        "port": info.port,
        "host": host,
        "addresses": sorted(info.parsed_addresses()),
        "txt": {
            key.decode(): (value.decode() if value is not None else None)
            for key, value in info.properties.items()
        },
        "txt_raw": [entry.decode() for entry in _txt_strings(info.text)],
        "ttl": {
            "ptr": ttl_of(zc, SERVICE_TYPE, _TYPE_PTR),
            "srv": ttl_of(zc, name, _TYPE_SRV),
            "txt": ttl_of(zc, name, _TYPE_TXT),
            "a": ttl_of(zc, host, _TYPE_A),
        },
    }


def _txt_strings(text):
    out = []
    i = 0
    while i < len(text):
        length = text[i]
        out.append(text[i + 1 : i + 1 + length])
        i += 1 + length
    return out


def main():
    probe, name, fingerprint, port = sys.argv[1:5]
    replacement = sys.argv[5] if len(sys.argv) > 5 else None
    report = {"probe_lines": [], "services": [], "events": []}

    zc = Zeroconf(interfaces=["127.0.0.1"])
    events = Events()
    browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[events.handler])
    child = subprocess.Popen(
        [probe, name, fingerprint, port], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        report["probe_lines"].append(child.stdout.readline().strip())
        if not events.wait_for("added", 1):
            report["error"] = "service not found"
            return report
        report["services"].append(resolve(zc, events.items[0][2]))

        if replacement is not None:
            child.stdin.write(f"replace {replacement}\n")
            child.stdin.flush()
            report["probe_lines"].append(child.stdout.readline().strip())
            report["probe_lines"].append(child.stdout.readline().strip())
            if not events.wait_for("added", 2):
                report["error"] = "replacement not found"
                return report
            added = [item for item in events.items if item[1] == "added"]
            report["services"].append(resolve(zc, added[1][2]))

        removed_before = events.count("removed")
        child.stdin.close()
        report["probe_lines"].append(child.stdout.readline().strip())
        report["probe_exit"] = child.wait(WAIT)
        if not events.wait_for("removed", removed_before + 1):
            report["error"] = "no goodbye after stop"
    finally:
        report["events"] = list(events.items)
        if child.poll() is None:
            child.kill()
        browser.cancel()
        zc.close()
    return report


if __name__ == "__main__":
    print(json.dumps(main()))
