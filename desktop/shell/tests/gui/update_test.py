#!/usr/bin/python3
"""The tray's "Check for updates" in the real program on Xvfb, against a local HTTPS update server
(update_server.py with a test CA made by openssl): the request the program makes and the message
box it answers with, kept as screenshots."""

import json
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.enter_session()

PROGRAM = lambda: str(harness.build_dir() / "desktop" / "tessaron")
SERVER = Path(__file__).resolve().parent.parent / "update" / "update_server.py"


def make_ca(folder):
    """A test CA and a certificate for 127.0.0.1 signed by it: (ca.pem, server.pem, server.key)."""
    run = lambda *args: subprocess.run(list(args), check=True, capture_output=True)
    ca_key, ca, key, csr, crt, ext = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                           "server.pem", "server.ext"))
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=update test CA", "-keyout", str(ca_key), "-out", str(ca))
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", str(key), "-out", str(csr))
    run("openssl", "x509", "-req", "-days", "2", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-extfile", str(ext), "-out", str(crt))
    return ca, crt, key


class UpdateServer:
    def __init__(self, folder):
        self.ca, cert, key = make_ca(folder)
        self.log = folder / "requests.log"
        (folder / "www").mkdir()
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SERVER), "--root", str(folder / "www"), "--cert",
                                      str(cert), "--key", str(key), "--log", str(self.log)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class UpdateMenuTest(unittest.TestCase):
    def setUp(self):
        self.home = harness.Home(self.id().rsplit(".", 1)[-1])
        self.server = UpdateServer(self.home.root)
        # The tests with the real panel start it themselves.
        self.panel = harness.XfcePanel(self.home.root / "panel")
        self.tray = None if "panel" in self._testMethodName else harness.TrayHost()
        self.program = None

    def tearDown(self):
        if self.program is not None:
            self.program.kill()
        if self.tray:
            self.tray.stop()
        self.panel.stop()
        self.server.stop()
        self.home.remove()

    def check_from_tray(self, name, endpoint, lang):
        self.program = harness.Program([PROGRAM()], self.home.env(
            TESSARON_UPDATE_ENDPOINT=endpoint, SSL_CERT_FILE=str(self.server.ca), TESSARON_LANG=lang), name)
        self.tray.wait_item()
        # The wizard opens at the first start; the message box comes beside it.
        harness.find_window("Tessaron einrichten" if lang == "de" else "Set up Tessaron", timeout=60)
        self.tray.click("Nach Updates suchen" if lang == "de" else "Check for updates")
        box = harness.find_window("Tessaron", timeout=60)
        harness.screenshot_painted(name, box)
        self.assertTrue(self.program.running())

    def test_up_to_date(self):
        self.check_from_tray("update-up-to-date-en", self.server.url("/status/204?v={{current_version}}"), "en")
        requests = self.server.requests()
        self.assertEqual(1, len(requests), requests)
        self.assertEqual("/status/204?v=0.1.3", requests[0]["path"])
        self.assertEqual("application/json", requests[0]["accept"])

    def test_failure_in_german(self):
        self.check_from_tray("update-failed-de", "not a url", "de")
        self.assertEqual([], self.server.requests())
        self.assertEqual(0, self.program.count("update available"))

    def test_a_hostile_manifest_in_a_real_panel_gives_one_box_that_fits_the_screen(self):
        # A version of 900,000 characters in words (a box would wrap them into thousands of lines),
        # answered after a while; the entry is chosen through the panel's menu, then four times more
        # (the call the panel makes) while the check runs.
        (self.home.root / "www" / "hostile.json").write_text(json.dumps(
            {"version": "0.2.0 " + "9999999 " * 112500, "url": self.server.url("/tessaron.deb"), "signature": "x"}))
        self.panel.start()
        self.program = harness.Program([PROGRAM()], self.home.env(
            TESSARON_UPDATE_ENDPOINT=self.server.url("/delay/2/hostile.json"), SSL_CERT_FILE=str(self.server.ca),
            TESSARON_LANG="en"), "update-hostile-panel")
        wizard = harness.find_window("Set up Tessaron", timeout=60)

        def icon_x():
            return harness.first_x_of_colour(harness.screenshot("update-hostile-panel"), 12, (140, 140, 140))
        x = harness.wait_until(icon_x, 20, "the grey disc in the panel")
        subprocess.run(["xdotool", "mousemove", str(x + 6), "12", "click", "1"], check=True)
        region = (max(0, x - 200), 30, 200, 150)
        harness.wait_until(lambda: harness.colours_in(harness.screenshot("update-hostile-menu"), *region) > 2, 10,
                           "the panel's menu")
        # The menu's enabled entries in order: pair, open folder, check for updates, quit.
        for key in ("Down", "Down", "Down", "Return"):
            subprocess.run(["xdotool", "key", key], check=True)
            time.sleep(0.2)
        harness.wait_until(lambda: self.server.requests(), 10, "the manifest request")
        import dbus
        import tray_host
        host = tray_host.Host(dbus.SessionBus())
        for _ in range(4):
            host.click({"label": "Check for updates"})

        box = harness.find_window("Tessaron", timeout=60)
        shot = harness.screenshot_painted("update-hostile-box", box)
        (x, y, width, height), _ = harness.window_geometry(box)
        self.assertLessEqual(x + width, 1280)
        self.assertLessEqual(y + height, 1024)
        self.assertLess(height, 400)
        self.assertGreater(harness.colours_in(shot, x, y, width, height), 16)
        self.assertTrue(self.program.running())
        self.assertEqual("Starting …", host.read()["menu"][0]["label"])  # the main thread answers the bus
        time.sleep(1)
        self.assertEqual([box], [int(w) for w in harness.xdotool("search", "--onlyvisible", "--name", "^Tessaron$")])
        self.assertEqual(1, len(self.server.requests()))
        for line in self.program.output().splitlines():
            self.assertLess(len(line), 2000, line[:200])
        # Its button is in reach, at the box's lower right corner, and closes it.
        subprocess.run(["xdotool", "mousemove", str(x + width - 45), str(y + height - 22), "click", "1"], check=True)
        harness.wait_until(lambda: harness.window_gone(box), 10, "the box to close")
        self.assertFalse(harness.window_gone(wizard))


if __name__ == "__main__":
    unittest.main(verbosity=2)
