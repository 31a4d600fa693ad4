#!/usr/bin/python3
"""The real program set up and paired as a person does it, on Xvfb in a private network namespace:
the wizard filled in and confirmed with the mouse and the keyboard, the QR code read from the
screen by zbarimg, phones (curl with client certificates) pairing with what it holds, and a code
refused once its window is closed."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.enter_session()

PROGRAM = lambda: str(harness.build_dir() / "desktop" / "tessaron")
# A second address in the namespace, so that the pairing code carries an address hint as on a LAN.
HINT_ADDRESS = "10.203.0.1"


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout


class Phone:
    """A phone: its own client certificate, speaking HTTPS through curl."""

    def __init__(self, folder, name):
        self.folder = folder
        self.cert = folder / f"{name}.pem"
        self.key = folder / f"{name}.key"
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(self.key), "-out", str(self.cert), "-subj", f"/CN={name}", "-days", "2")

    def pair(self, payload, device_name):
        """(HTTP status, answer) of POST /pair to the code's first address hint."""
        body = json.dumps({"v": 1, "token": payload["token"], "device_name": device_name})
        answer = subprocess.run(["curl", "-sS", "-k", "--max-time", "20", "--cert", str(self.cert), "--key", str(self.key),
                                 "-H", "content-type: application/json", "--data-binary", body,
                                 "-w", "\n%{http_code}", f"https://{payload['hints'][0]}/pair"],
                                capture_output=True, text=True)
        text, _, status = answer.stdout.rpartition("\n")
        return int(status or 0), text


class User:
    """Mouse and keyboard on a window of the program, aimed at the page's elements."""

    def __init__(self, wid, page):
        self.wid = wid
        self.page = page

    def centre(self, selector):
        rect = self.page.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2, r.width]; })()")
        assert rect[2] > 0, f"{selector} is not shown"
        (x, y, _, _), _ = harness.window_geometry(self.wid)
        return int(x + rect[0]), int(y + rect[1])

    def click(self, selector):
        x, y = self.centre(selector)
        harness.xdotool("mousemove", "--sync", str(x), str(y))
        harness.xdotool("click", "1")

    def replace_text(self, selector, text):
        self.click(selector)
        harness.xdotool("key", "--clearmodifiers", "ctrl+a")
        harness.xdotool("type", "--clearmodifiers", "--delay", "5", text)


def read_qr(name, expected):
    """The text of the one QR code on the whole screen, as zbarimg reads it from a screenshot, once
    it is the expected text (the page's own copy of the code): until the window has painted the
    code, the screen shows none or the one before."""
    def shown():
        shot = harness.screenshot(name)
        found = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sbinary", str(shot)], capture_output=True)
        text = found.stdout.decode() if found.returncode == 0 else None
        return text if text == expected else None
    return harness.wait_until(shown, 30, f"the QR code {expected!r} on the screen")


class SetUpAndPairingTest(unittest.TestCase):
    def setUp(self):
        # On a dummy interface where the kernel offers one, else on the namespace's loopback device:
        # the hints leave out loopback and link-local addresses, not devices.
        device = "hint0"
        if subprocess.run(["ip", "link", "add", device, "type", "dummy"], capture_output=True).returncode != 0:
            device = "lo"
        run("ip", "addr", "replace", f"{HINT_ADDRESS}/24", "dev", device)
        run("ip", "link", "set", device, "up")
        self.home = harness.Home("setup-pairing")
        self.scratch = Path(tempfile.mkdtemp(prefix="tessaron-phones-", dir=self.home.root))
        self.tray = harness.TrayHost()
        self.port = harness.free_port()
        self.program = harness.Program([PROGRAM()], self.home.env(TESSARON_LANG="en",
                                                                   TESSARON_REMOTE_DEBUGGING_PORT=str(self.port)),
                                       "setup-and-pairing")

    def tearDown(self):
        self.program.kill()
        self.tray.stop()
        self.home.remove()

    def wait_page(self, page, condition, what, timeout=30):
        return harness.wait_until(lambda: page.evaluate(condition), timeout, what)

    def test_wizard_then_pairing_window_pair_phones_and_closing_a_window_ends_its_code(self):
        target = self.home.root / "Fotos"
        wid = harness.find_window("Set up Tessaron")
        page = harness.Cdp(self.port, "wizard")
        self.wait_page(page, "document.getElementById('server-name').value !== ''", "the wizard's defaults")
        harness.screenshot_painted("program-wizard-step-1", wid)

        user = User(wid, page)
        user.replace_text("#target-dir", f"  {target} ")
        user.replace_text("#server-name", "Wohnzimmer <PC>")
        user.click("#wizard-next")
        self.wait_page(page, "!document.getElementById('wizard-step-2').hidden"
                             " && !!document.querySelector('#wizard-qr svg')", "the wizard's QR code", timeout=60)

        config = json.loads((self.home.config / "Tessaron" / "config.json").read_text())
        self.assertEqual(str(target), config["target_dir"])
        self.assertEqual("Wohnzimmer <PC>", config["server_name"])
        self.assertEqual("month", config["folder_layout"])
        self.assertTrue(target.is_dir())

        shown = read_qr("program-wizard-qr", page.evaluate("document.getElementById('wizard-payload').value"))
        payload = json.loads(shown)
        self.assertEqual("Wohnzimmer <PC>", payload["name"])
        self.assertTrue(payload["hints"][0].startswith(HINT_ADDRESS + ":"), payload)

        pixel = Phone(self.scratch, "pixel")
        status, answer = pixel.pair(payload, "Pixel <8>")
        self.assertEqual(200, status, answer)
        # The device folder: "<" and ">" cannot be in a file name and become "_".
        self.assertEqual({"device_name": "Pixel _8_", "server_name": "Wohnzimmer <PC>"}, json.loads(answer))

        # The page says so, shows a fresh code and offers "Done".
        self.wait_page(page, "!document.getElementById('wizard-paired').hidden"
                             " && document.getElementById('wizard-payload').value !== " + json.dumps(shown),
                       "the paired message and a fresh code")
        self.assertEqual("✓ “Pixel <8>” is now connected. The first backup starts on the phone – it is faster while charging.",
                         page.evaluate("document.getElementById('wizard-paired').textContent"))
        self.assertTrue(page.evaluate("!document.getElementById('wizard-done').hidden"))
        fresh = json.loads(read_qr("program-wizard-paired",
                                   page.evaluate("document.getElementById('wizard-payload').value")))
        self.assertNotEqual(payload["token"], fresh["token"])

        # Closed through the title bar: the code on show is withdrawn with the window.
        page.close()
        harness.close_window(wid)
        harness.wait_until(lambda: harness.window_gone(wid), 30, "the wizard to close")
        tablet = Phone(self.scratch, "tablet")
        self.assertEqual(403, tablet.pair(fresh, "Tablet")[0])

        # The tray's entry opens the pairing window with a code of its own.
        self.tray.click("Connect a new device…")
        wid = harness.find_window("Connect a new device")
        page = harness.Cdp(self.port, "pair")
        self.wait_page(page, "!!document.querySelector('#pair-qr svg')"
                             " && document.querySelectorAll('#device-list li.device').length === 1", "the pairing window")
        self.assertEqual("Wohnzimmer <PC>", page.evaluate("document.getElementById('pair-server-name').textContent"))
        harness.screenshot("program-pairing-window")
        code = json.loads(read_qr("program-pairing-qr", page.evaluate("document.getElementById('pair-payload').value")))
        status, answer = tablet.pair(code, "Tablet")
        self.assertEqual(200, status, answer)
        self.wait_page(page, "document.querySelectorAll('#device-list li.device').length === 2", "the second device in the list")
        renewed = json.loads(page.evaluate("document.getElementById('pair-payload').value"))
        self.assertNotEqual(code["token"], renewed["token"])
        harness.screenshot("program-pairing-window-two-devices")

        page.close()
        harness.close_window(wid)
        harness.wait_until(lambda: harness.window_gone(wid), 30, "the pairing window to close")
        self.assertEqual(403, Phone(self.scratch, "watch").pair(renewed, "Watch")[0])
        self.assertTrue(self.program.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
