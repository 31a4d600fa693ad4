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


# What the flow reads on the screen, per UI language.
TEXTS = {
    "en": {"wizard": "Set up Tessaron", "pair": "Connect a new device", "menu": "Connect a new device…",
           "paired": "✓ “Pixel <8>” is now connected. The first backup starts on the phone – it is faster while charging.",
           "result": "Done: "},
    "de": {"wizard": "Tessaron einrichten", "pair": "Neues Gerät verbinden", "menu": "Neues Gerät verbinden…",
           "paired": "✓ „Pixel <8>“ ist jetzt verbunden. Die erste Sicherung startet auf dem Handy – am Ladekabel geht es schneller.",
           "result": "Fertig: "},
}

# Whether the shown view fits its window: the page does not scroll, and every element of the view
# (its header, cards, buttons and the lines inside them) lies inside the window.
FITS = """(() => {
    const view = document.querySelector('main:not([hidden])');
    const outside = Array.from(view.querySelectorAll('*')).filter(e => {
        const r = e.getBoundingClientRect();
        return r.height > 0 && !e.closest('#device-list') && (r.bottom > window.innerHeight + 0.5 || r.right > window.innerWidth + 0.5);
    }).map(e => e.id || e.tagName + '.' + e.className);
    return {scroll: document.documentElement.scrollHeight, height: window.innerHeight, outside: outside};
})()"""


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
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.kill()
        self.tray.stop()
        self.home.remove()

    def wait_page(self, page, condition, what, timeout=30):
        return harness.wait_until(lambda: page.evaluate(condition), timeout, what)

    def assert_fits(self, page, name):
        """The view fits its window, and a screenshot of it is kept."""
        harness.screenshot(name)
        measured = page.evaluate(FITS)
        self.assertLessEqual(measured["scroll"], measured["height"], f"{name}: the page scrolls: {measured}")
        self.assertEqual([], measured["outside"], f"{name}: elements below or beside the window")

    def test_set_up_and_pair_in_english(self):
        self.set_up_and_pair("en")

    def test_set_up_and_pair_in_german(self):
        self.set_up_and_pair("de")

    def set_up_and_pair(self, lang):
        """The wizard, a phone paired in it, the pairing window with a second phone, a switch of
        the folder layout with the pairing window open and a third phone paired with the code shown
        after it; each window measured against its size; every code refused once it is void."""
        texts = TEXTS[lang]
        self.program = harness.Program([PROGRAM()], self.home.env(TESSARON_LANG=lang,
                                                                   TESSARON_REMOTE_DEBUGGING_PORT=str(self.port)),
                                       f"setup-and-pairing-{lang}")
        target = self.home.root / "Fotos"
        wid = harness.find_window(texts["wizard"])
        page = harness.Cdp(self.port, "wizard")
        self.wait_page(page, "document.getElementById('server-name').value !== ''", "the wizard's defaults")
        harness.screenshot_painted(f"program-wizard-step-1-{lang}", wid)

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

        shown = read_qr(f"program-wizard-qr-{lang}", page.evaluate("document.getElementById('wizard-payload').value"))
        payload = json.loads(shown)
        self.assertEqual("Wohnzimmer <PC>", payload["name"])
        self.assertTrue(payload["hints"][0].startswith(HINT_ADDRESS + ":"), payload)

        pixel = Phone(self.scratch, "pixel")
        status, answer = pixel.pair(payload, "Pixel <8>")
        self.assertEqual(200, status, answer)
        # The device folder: "<" and ">" cannot be in a file name and become "_".
        self.assertEqual({"device_name": "Pixel _8_", "server_name": "Wohnzimmer <PC>"}, json.loads(answer))

        # The page says so, shows a fresh code and offers "Done", all inside the window.
        self.wait_page(page, "!document.getElementById('wizard-paired').hidden"
                             " && document.getElementById('wizard-payload').value !== " + json.dumps(shown),
                       "the paired message and a fresh code")
        self.assertEqual(texts["paired"], page.evaluate("document.getElementById('wizard-paired').textContent"))
        self.assertTrue(page.evaluate("!document.getElementById('wizard-done').hidden"))
        fresh = json.loads(read_qr(f"program-wizard-paired-{lang}",
                                   page.evaluate("document.getElementById('wizard-payload').value")))
        self.assertNotEqual(payload["token"], fresh["token"])
        self.assert_fits(page, f"program-wizard-fits-{lang}")

        # Closed through the title bar: the code on show is withdrawn with the window.
        page.close()
        harness.close_window(wid)
        harness.wait_until(lambda: harness.window_gone(wid), 30, "the wizard to close")
        tablet = Phone(self.scratch, "tablet")
        self.assertEqual(403, tablet.pair(fresh, "Tablet")[0])

        # The tray's entry opens the pairing window with a code of its own.
        self.tray.click(texts["menu"])
        wid = harness.find_window(texts["pair"])
        page = harness.Cdp(self.port, "pair")
        self.wait_page(page, "!!document.querySelector('#pair-qr svg')"
                             " && document.querySelectorAll('#device-list li.device').length === 1", "the pairing window")
        self.assertEqual("Wohnzimmer <PC>", page.evaluate("document.getElementById('pair-server-name').textContent"))
        code = json.loads(read_qr(f"program-pairing-qr-{lang}", page.evaluate("document.getElementById('pair-payload').value")))
        status, answer = tablet.pair(code, "Tablet")
        self.assertEqual(200, status, answer)
        self.wait_page(page, "document.querySelectorAll('#device-list li.device').length === 2", "the second device in the list")
        renewed = page.evaluate("document.getElementById('pair-payload').value")
        self.assertNotEqual(code["token"], json.loads(renewed)["token"])

        # The switch to day folders replaces the server, which knows no earlier code: the window
        # shows a fresh one at once, and a phone pairs with what the screen shows.
        pairing_starts = self.program.count(r"pairing_start invoked")
        user = User(wid, page)
        user.click("input[name='layout'][value='day']")
        self.wait_page(page, "document.getElementById('layout-result').textContent.startsWith(" + json.dumps(texts["result"]) + ")"
                             " && document.getElementById('pair-payload').value !== " + json.dumps(renewed),
                       "the layout switch's result and a fresh code", timeout=60)
        self.assertEqual("day", json.loads((self.home.config / "Tessaron" / "config.json").read_text())["folder_layout"])
        self.assertGreater(self.program.count(r"pairing_start invoked"), pairing_starts)
        self.assertEqual(403, Phone(self.scratch, "stale").pair(json.loads(renewed), "Stale")[0])
        self.assert_fits(page, f"program-pairing-fits-{lang}")
        after = json.loads(read_qr(f"program-pairing-qr-after-switch-{lang}",
                                   page.evaluate("document.getElementById('pair-payload').value")))
        status, answer = Phone(self.scratch, "watch").pair(after, "Watch")
        self.assertEqual(200, status, answer)
        self.wait_page(page, "document.querySelectorAll('#device-list li.device').length === 3", "the third device in the list")
        # A longer list scrolls in its own box; the window still fits.
        self.assert_fits(page, f"program-pairing-three-devices-{lang}")

        last = json.loads(page.evaluate("document.getElementById('pair-payload').value"))
        page.close()
        harness.close_window(wid)
        harness.wait_until(lambda: harness.window_gone(wid), 30, "the pairing window to close")
        self.assertEqual(403, Phone(self.scratch, "late").pair(last, "Late")[0])
        self.assertTrue(self.program.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
