#!/usr/bin/python3
"""The desktop program as a person uses it, on Xvfb in a private network namespace: its tray as a
stand-in tray host shows and drives it, its windows closed by the window manager's close message,
its backend reached with curl and a client certificate."""

import base64
import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import dbus
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.enter_session()

from setup_and_pairing_test import User  # noqa: E402

PROGRAM = lambda: str(harness.build_dir() / "desktop" / "tessaron")
IDENTIFIER = "com.tessaron.shell"


def make_client(folder):
    """A phone's client certificate and key, and its fingerprint (unpadded base64url SHA-256 of the DER)."""
    key, crt = folder / "phone.key", folder / "phone.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", "/CN=phone"],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", str(crt), "-outform", "DER"], check=True, capture_output=True).stdout
    fingerprint = base64.urlsafe_b64encode(hashlib.sha256(der).digest()).rstrip(b"=").decode()
    return (crt, key), fingerprint


def curl(*args, cert, timeout=30):
    return subprocess.run(["curl", "-sS", "-k", "--fail-with-body", "--cert", str(cert[0]), "--key", str(cert[1]),
                           *args], check=True, capture_output=True, timeout=timeout).stdout


def b3sum_base64url(path):
    digest = subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True, text=True).stdout.strip()
    return base64.urlsafe_b64encode(bytes.fromhex(digest)).rstrip(b"=").decode()


def windows_of(pid):
    return [int(w) for w in harness.xdotool("search", "--onlyvisible", "--pid", str(pid))]


def window_name(wid):
    return subprocess.run(["xdotool", "getwindowname", str(wid)], capture_output=True, text=True).stdout.strip()


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.home = harness.Home(self.id().rsplit(".", 1)[-1])
        self.data = self.home.config / "Tessaron"
        self.programs = []
        # Tests with the real panel start it themselves, before or after the program.
        self.panel = harness.XfcePanel(self.home.root / "panel")
        self.tray = None if "panel" in self._testMethodName else harness.TrayHost()

    def tearDown(self):
        for program in self.programs:
            program.kill()
        if self.tray:
            self.tray.stop()
        self.panel.stop()
        self.home.remove()

    def start(self, *args, name, **env):
        program = harness.Program([PROGRAM(), *args], self.home.env(**env), name)
        self.programs.append(program)
        return program

    def prepare(self, port=None):
        """A data folder with a configuration and one paired phone; the phone's certificate."""
        self.data.mkdir(parents=True)
        self.target = self.home.root / "Photos"
        self.target.mkdir()
        self.port = port or harness.free_port()
        (self.data / "config.json").write_text(json.dumps(
            {"target_dir": str(self.target), "server_name": "Test PC", "preferred_port": self.port,
             "folder_layout": "month"}, indent=2))
        client, fingerprint = make_client(self.home.root)
        (self.data / "paired_devices.json").write_text(json.dumps(
            [{"fingerprint": fingerprint, "display_name": "Pixel 7", "folder_name": "Pixel 7",
              "paired_at": "2026-12-01T10:00:00Z"}], indent=2))
        return client

    def log_file(self):
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        return self.data / "logs" / f"desktop.log.{day}"

    def wait_window(self, program, timeout=30):
        return harness.wait_until(lambda: windows_of(program.proc.pid), timeout, "a window of the program")

    def test_configured_start_serves_phones_and_keeps_running_until_quit(self):
        client = self.prepare()
        debugging = harness.free_port()
        program = self.start(name="program-configured", TESSARON_REMOTE_DEBUGGING_PORT=str(debugging))
        base = f"https://127.0.0.1:{self.port}"
        info = harness.wait_until(lambda: self.try_info(base, client), 30, "the backend")
        self.assertEqual("Test PC", info["server_name"])

        log = self.log_file()
        harness.wait_until(lambda: log.exists() and "Tessaron desktop starting" in log.read_text(), 30, "the start message")
        self.assertRegex(log.read_text(), r" INFO tessaron_desktop_lib: Tessaron desktop starting version=0\.1\.3 data_dir=" + str(self.data))
        entry = self.home.config / "autostart" / f"{IDENTIFIER}.desktop"
        harness.wait_until(entry.exists, 30, "the autostart entry")
        self.assertIn(f"Exec={PROGRAM()} --autostart\n", entry.read_text())

        self.tray.wait_item()
        state = harness.wait_until(lambda: (lambda s: s if s["tooltip"] != "Tessaron" else None)(self.tray.read()), 30,
                                   "the ready status in the tray")
        self.assertTrue(state["tooltip"].startswith("Tessaron – "), state["tooltip"])
        self.assertEqual(state["tooltip"], "Tessaron – " + state["menu"][0]["label"])
        self.assertFalse(state["menu"][0]["enabled"])
        self.assertIn(("Version 0.1.3", False), [(e["label"], e["enabled"]) for e in state["menu"]])
        icon = next(i for i in state["icons"] if i["width"] == 32)
        self.assertEqual((255, 31, 138, 112), harness.icon_pixel(icon, 15, 15))
        self.assertEqual([], windows_of(program.proc.pid))
        # Without a window the web engine is neither loaded nor started.
        self.assertNotIn("libQt6WebEngineCore", Path(f"/proc/{program.proc.pid}/maps").read_text())
        self.assertEqual(1, subprocess.run(["pgrep", "-P", str(program.proc.pid), "-f", "QtWebEngineProcess"]).returncode)

        # The tray's pairing entry opens the pairing window; closing it leaves the program running.
        pair_label = state["menu"][2]["label"]
        self.tray.click(pair_label)
        wid = self.wait_window(program)[0]
        page = harness.Cdp(debugging, "pair")
        harness.wait_until(lambda: page.evaluate("!document.getElementById('view-pair').hidden"), 30,
                           "the pairing view")
        page.close()
        harness.screenshot_painted("program-pair", wid)
        harness.close_window(wid)
        harness.wait_until(lambda: not windows_of(program.proc.pid), 30, "the pairing window to close")
        time.sleep(1)
        self.assertTrue(program.running())
        self.assertEqual("Test PC", self.try_info(base, client)["server_name"])

        # A second start hands over and ends with 0; the running one opens the pairing window.
        second = self.start("--autostart", name="program-second-start")
        self.assertEqual(0, second.wait(30))
        self.wait_window(program)
        harness.wait_until(lambda: log.read_text().count("Tessaron desktop starting") == 2, 30,
                           "the second start's own start message")

        self.tray.click(state["menu"][-1]["label"])  # Quit
        self.assertEqual(0, program.wait(30))

    def test_quit_while_an_upload_is_being_received_ends_with_zero(self):
        client = self.prepare()
        program = self.start(name="program-quit-during-upload")
        base = f"https://127.0.0.1:{self.port}"
        harness.wait_until(lambda: self.try_info(base, client), 30, "the backend")
        source = self.home.root / "video.mp4"
        with open(source, "wb") as f:
            f.write(os.urandom(32 << 20))
        answer = json.loads(curl("-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                 json.dumps({"name": "video.mp4", "size": source.stat().st_size,
                                             "hash": b3sum_base64url(source)}), f"{base}/uploads", cert=client))
        upload = subprocess.Popen(["curl", "-sS", "-k", "--cert", str(client[0]), "--key", str(client[1]),
                                   "--limit-rate", "1M", "-X", "PATCH", "-H", "Upload-Offset: 0",
                                   "-H", "content-type: application/offset+octet-stream", "-T", str(source),
                                   f"{base}/uploads/{answer['upload_id']}"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        temporary = self.target / ".tessaron-tmp"
        harness.wait_until(lambda: any(f.stat().st_size > 0 for f in temporary.glob("*")) if temporary.exists() else False,
                           30, "the upload to arrive")
        self.tray.wait_item()
        quit_label = self.tray.read()["menu"][-1]["label"]
        started = time.monotonic()
        self.tray.click(quit_label)
        self.assertEqual(0, program.wait(30))
        self.assertLess(time.monotonic() - started, 10)
        upload.kill()
        upload.wait()

    def test_a_file_manager_that_stays_open_holds_nothing_of_the_program(self):
        # The port phones know: a file manager holding it would push every later server elsewhere.
        client = self.prepare(port=8737)
        base = "https://127.0.0.1:8737"
        record = self.home.root / "opener"
        bin_dir = self.home.root / "bin"
        bin_dir.mkdir()
        # A file manager that keeps running after it was asked to open the folder.
        (bin_dir / "xdg-open").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}.args'\n"
                                          f"echo $$ > '{record}.pid'\nexec sleep 300\n")
        (bin_dir / "xdg-open").chmod(0o755)
        env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
        debugging = harness.free_port()
        program = self.start(name="program-opener", TESSARON_REMOTE_DEBUGGING_PORT=str(debugging), **env)
        harness.wait_until(lambda: self.try_info(base, client), 30, "the backend on 8737")
        self.tray.wait_item()
        menu = harness.wait_until(lambda: (lambda s: s["menu"] if s["tooltip"] != "Tessaron" else None)(self.tray.read()),
                                  30, "the ready menu")
        self.tray.click(menu[3]["label"])  # Open folder
        pid_file = Path(f"{record}.pid")
        harness.wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 30, "the file manager to start")
        opener = int(pid_file.read_text())
        try:
            harness.wait_until(lambda: Path(f"/proc/{opener}/exe").resolve().name == "sleep", 30, "the file manager to settle")
            self.assertEqual(f"{self.target.as_uri()}\n", Path(f"{record}.args").read_text())
            held = {int(fd.name): os.readlink(fd) for fd in Path(f"/proc/{opener}/fd").iterdir()}
            self.assertEqual([], [target for target in held.values() if target.startswith("socket:")], held)
            self.assertEqual([0, 1, 2], sorted(held), held)

            # A layout switch starts the server anew while the file manager still runs.
            self.tray.click(menu[2]["label"])  # Connect a new device…
            wid = self.wait_window(program)[0]
            page = harness.Cdp(debugging, "pair")
            harness.wait_until(lambda: page.evaluate("!document.getElementById('view-pair').hidden"), 30, "the pairing view")
            harness.screenshot_painted("program-opener-pair", wid)
            User(wid, page).click("input[name=layout][value=day]")
            harness.wait_until(lambda: page.evaluate("!document.getElementById('layout-result').hidden"), 60,
                               "the layout switch's result")
            result = page.evaluate("document.getElementById('layout-result').textContent")
            self.assertTrue(result.startswith("Done: "), result)
            harness.screenshot("program-opener-layout")
            page.close()
            program.wait_log(r"(?s)Tessaron server listening local_addr=0\.0\.0\.0:8737.*"
                             r"Tessaron server listening local_addr=0\.0\.0\.0:8737")
            self.assertEqual(0, program.count("preferred port unavailable"), program.output())
            self.assertEqual("Test PC", self.try_info(base, client)["server_name"])

            # Quit and start again: the new process listens on 8737 again.
            self.tray.click(menu[-1]["label"])
            self.assertEqual(0, program.wait(30))
            self.assertTrue(Path(f"/proc/{opener}").exists(), "the file manager ended with the program")
            again = self.start(name="program-opener-again", **env)
            again.wait_log(r"Tessaron server listening local_addr=0\.0\.0\.0:8737")
            self.assertEqual(0, again.count("preferred port unavailable"), again.output())
            self.assertEqual("Test PC", self.try_info(base, client)["server_name"])
            self.tray.wait_item()
            self.tray.click(self.tray.read()["menu"][-1]["label"])
            self.assertEqual(0, again.wait(30))
        finally:
            os.kill(opener, signal.SIGKILL)

    def test_start_without_configuration_opens_the_wizard(self):
        port = harness.free_port()
        program = self.start(name="program-wizard", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        wid = self.wait_window(program)[0]
        (x, y, width, height), hints = harness.window_geometry(wid)
        self.assertEqual((560, 680), (width, height))
        self.assertEqual(((1280 - 560) // 2, (1024 - 680) // 2), (x, y))
        self.assertIn("maximum size: 560 by 680", hints)
        page = harness.Cdp(port, "wizard")
        harness.wait_until(lambda: page.evaluate(
            "!document.getElementById('view-wizard').hidden && document.getElementById('target-dir').value !== ''"),
            30, "the wizard's first step with its defaults")
        page.close()
        harness.screenshot_painted("program-wizard", wid)

        self.tray.wait_item()
        state = self.tray.read()
        self.assertEqual("Tessaron", state["tooltip"])
        self.assertEqual((255, 140, 140, 140), harness.icon_pixel(next(i for i in state["icons"] if i["width"] == 32), 15, 15))

        harness.close_window(wid)
        harness.wait_until(lambda: not windows_of(program.proc.pid), 30, "the wizard to close")
        time.sleep(1)
        self.assertTrue(program.running())
        self.tray.click(state["menu"][-1]["label"])
        self.assertEqual(0, program.wait(30))

    MENU = {
        "en": ["Ready", "", "Connect a new device…", "Open folder", "", "Version 0.1.3", "Check for updates", "",
               "Quit"],
        "de": ["Bereit", "", "Neues Gerät verbinden…", "Ordner öffnen", "", "Version 0.1.3", "Nach Updates suchen",
               "", "Beenden"],
    }

    def panel_item(self, tooltip):
        """The item as the real panel's watcher has it, once it shows this tooltip."""
        def shown():
            try:
                state = harness.sni_item(timeout=1)
            except AssertionError:
                return None
            return state if state["tooltip"] == tooltip else None
        return harness.wait_until(shown, 20, f"the tray item with the tooltip {tooltip!r}")

    def test_a_panel_that_starts_after_the_program_or_restarts_shows_the_icon_as_it_is_now(self):
        client = self.prepare()
        program = self.start(name="program-panel-later")
        harness.wait_until(lambda: self.try_info(f"https://127.0.0.1:{self.port}", client), 30, "the backend")
        program.wait_log(r"no system tray is available")
        for moment in ("later", "restarted"):
            with self.subTest(moment):
                started = time.monotonic()
                self.panel.start()
                state = self.panel_item("Tessaron – Ready")
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(self.MENU["en"], [e["label"] for e in state["menu"]])
                self.assertEqual((255, 31, 138, 112), harness.icon_pixel(next(i for i in state["icons"] if i["width"] == 32), 15, 15))
                time.sleep(1)  # the panel draws the icon after it has read it
                harness.screenshot(f"program-panel-{moment}")
                if moment == "later":
                    self.panel.stop()
        self.assertEqual([], harness.lines_not_in_log_form(program.output()))
        harness.sni_call("Event", 9, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), interface="com.canonical.dbusmenu")  # Quit
        self.assertEqual(0, program.wait(30))

    def test_a_panel_that_runs_before_the_program_shows_the_german_menu_of_the_table(self):
        client = self.prepare()
        self.panel.start()
        program = self.start(name="program-panel-before-de", TESSARON_LANG="de")
        harness.wait_until(lambda: self.try_info(f"https://127.0.0.1:{self.port}", client), 30, "the backend")
        state = self.panel_item("Tessaron – Bereit")
        self.assertEqual(self.MENU["de"], [e["label"] for e in state["menu"]])
        self.assertEqual([False, True, True, False, True, True],
                         [e["enabled"] for e in state["menu"] if e["type"] != "separator"])
        self.assertNotIn("no system tray is available", program.output())
        time.sleep(1)
        harness.screenshot("program-panel-before-de")
        harness.sni_call("Event", 9, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), interface="com.canonical.dbusmenu")
        self.assertEqual(0, program.wait(30))

    def test_a_full_data_folder_after_a_quit_still_starts_and_the_panel_shows_why(self):
        client = self.prepare()
        self.panel.start()
        first = self.start(name="program-before-full-disk")
        base = f"https://127.0.0.1:{self.port}"
        harness.wait_until(lambda: self.try_info(base, client), 30, "the backend")
        self.panel_item("Tessaron – Ready")
        harness.sni_call("Event", 9, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), interface="com.canonical.dbusmenu")
        self.assertEqual(0, first.wait(30))
        self.assertTrue((self.data / f"{IDENTIFIER}.lock").exists())  # left behind by the Quit

        # The data folder on a tmpfs of its own, in a mount namespace of the program's own, with
        # what the Quit left there and a file that takes every byte that is left.
        prepared = self.home.root / "prepared"
        shutil.copytree(self.data, prepared, symlinks=True)
        fill = ('mount -t tmpfs -o size=2m tmpfs "$1" && cp -a "$2"/. "$1"/ && '
                '{ cat /dev/zero > "$1/filler" 2>/dev/null; true; } && exec "$3"')
        started = time.monotonic()
        program = harness.Program(["unshare", "--mount", "--", "/bin/sh", "-c", fill, "sh", str(self.data), str(prepared),
                                   PROGRAM()], self.home.env(NO_COLOR="1"), "program-full-disk")
        self.programs.append(program)
        inside = Path(f"/proc/{program.proc.pid}/root") / str(self.data).lstrip("/")
        problem = (f"Error: The data folder {self.data} cannot be written: No space left on device")
        state = self.panel_item("Tessaron – " + problem)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(problem.replace("_", "__"), state["menu"][0]["label"])  # dbusmenu doubles "_"
        self.assertEqual((255, 200, 48, 48), harness.icon_pixel(next(i for i in state["icons"] if i["width"] == 32), 15, 15))
        self.assertEqual(0, os.statvfs(inside).f_bavail)
        program.wait_log(r"ERROR tessaron_desktop_lib: data folder cannot be written path=\S+ error=No space left on device")
        # What it can do it does: phones are served, a second start in the same place hands over.
        self.assertEqual("Test PC", harness.wait_until(lambda: self.try_info(base, client), 30, "the backend")["server_name"])
        second = harness.Program(["nsenter", "--mount", f"--target={program.proc.pid}", "--", PROGRAM(), "--autostart"],
                                 self.home.env(), "program-full-disk-second")
        self.programs.append(second)
        self.assertEqual(0, second.wait(30), second.output())
        self.wait_window(program)
        time.sleep(1)  # the panel draws the icon after it has read it
        harness.screenshot("program-full-disk")

        # Room again: the panel shows the server's status once more.
        (inside / "filler").unlink()
        self.panel_item("Tessaron – Ready")
        program.wait_log(r"INFO tessaron_desktop_lib: data folder writable again")
        harness.sni_call("Event", 9, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), interface="com.canonical.dbusmenu")
        self.assertEqual(0, program.wait(30))

    def test_second_starts_reach_the_running_program_whatever_their_runtime_folder_and_its_socket(self):
        self.prepare()
        program = self.start(name="program-guard")
        self.tray.wait_item()
        program.wait_log(r"backend|listening|Tessaron desktop starting")
        other = self.home.root / "other-runtime"
        other.mkdir(mode=0o700)
        address = self.data / f"{IDENTIFIER}.address"
        harness.wait_until(address.exists, 20, "the channel's address")
        cases = [("another runtime folder", {"XDG_RUNTIME_DIR": str(other)}), ("no runtime folder", {"XDG_RUNTIME_DIR": ""}),
                 ("the socket file removed", None)]
        for number, (name, env) in enumerate(cases, start=1):
            with self.subTest(name):
                if env is None:
                    os.remove(address.read_text().strip())
                    env = {}
                second = self.start("--autostart", name=f"program-guard-{number}", **env)
                self.assertEqual(0, second.wait(20), second.output())
                harness.wait_until(lambda: program.count(r"opening pairing window|opening wizard window") >= 1, 30,
                                   "the running program to open its window")
        self.assertEqual(1, len([p for p in self.programs if p.running()]))
        self.tray.click(self.tray.read()["menu"][-1]["label"])
        self.assertEqual(0, program.wait(30))

    def test_without_a_display_the_start_ends_with_the_build_error_and_its_reason(self):
        env = self.home.env(NO_COLOR="1")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        program = harness.Program([PROGRAM()], env, "program-no-display")
        self.programs.append(program)
        self.assertEqual(1, program.wait(30))
        output = program.output()
        self.assertRegex(output, r"ERROR tessaron_desktop_lib: error while building Tessaron error=.*platform plugin")
        self.assertIn("error while building Tessaron: ", output)
        self.assertEqual(["error while building Tessaron: "], [line[:len("error while building Tessaron: ")]
                                                                for line in harness.lines_not_in_log_form(output)])

    @staticmethod
    def try_info(base, client):
        try:
            return json.loads(curl(f"{base}/info", cert=client, timeout=5))
        except subprocess.SubprocessError:
            return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
