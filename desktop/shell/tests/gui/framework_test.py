#!/usr/bin/python3
"""The Qt framework layer, tested through tessaron-framework-check on Xvfb: the tray as a tray host
sees it, windows closed by the window manager's message, the page bridge and its permission checks,
the pages' content security policy, second starts and the exit."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.enter_session()

CHECK = lambda: str(harness.build_dir() / "desktop" / "tessaron-framework-check")
IDENTIFIER = "org.tessaron.check"


class FrameworkTest(unittest.TestCase):
    def setUp(self):
        self.home = harness.Home(self.id().rsplit(".", 1)[-1])
        self.programs = []
        self.tray = None

    def tearDown(self):
        for program in self.programs:
            program.kill()
        if self.tray:
            self.tray.stop()
        self.home.remove()

    def start(self, *args, name=None, tray=True, **env):
        if tray and self.tray is None:
            self.tray = harness.TrayHost()
        program = harness.Program([CHECK(), *args], self.home.env(TESSARON_CHECK_DIR=str(self.home.root), **env),
                                  name or f"framework-{self.id().rsplit('.', 1)[-1]}-{len(self.programs)}")
        self.programs.append(program)
        return program

    def quit(self, program):
        self.tray.click("Quit")
        self.assertEqual(0, program.wait(20))

    def test_tray_shows_icon_tooltip_and_menu_and_disabled_entries_do_nothing(self):
        program = self.start()
        self.tray.wait_item()
        state = self.tray.read()
        self.assertEqual("Tessaron Check", state["tooltip"])
        self.assertEqual(
            [("Starting …", False), ("", True), ("Pair phone", True), ("Send status", True), ("Ready", True),
             ("Message", True), ("Autostart", True), ("Inspect messages", True), ("Open folder", True),
             ("Version 0.1.3", False), ("", True), ("Quit", True)],
            [(e["label"], e["enabled"]) for e in state["menu"]])
        self.assertEqual(["separator", "separator"], [e["type"] for e in state["menu"] if e["type"] != "standard"])
        icon = next(i for i in state["icons"] if i["width"] == 32)
        self.assertEqual((255, 140, 140, 140), harness.icon_pixel(icon, 15, 15))
        self.assertEqual(0, harness.icon_pixel(icon, 0, 0)[0])

        # A tray host may send "clicked" for a disabled entry; it must do nothing.
        self.tray.click("Starting …")
        self.tray.click("Version 0.1.3")
        self.tray.click("Ready")
        program.wait_log(r"menu chosen id=ready")
        self.assertEqual(0, program.count(r"menu chosen id=(status|version)"))

        def changed():
            now = self.tray.read()
            return now if now["tooltip"] == "Tessaron Check – Ready" else None
        now = harness.wait_until(changed, 10, "the new tooltip")
        self.assertEqual("Ready", now["menu"][0]["label"])
        self.assertEqual((255, 31, 138, 112), harness.icon_pixel(next(i for i in now["icons"] if i["width"] == 32), 15, 15))
        self.quit(program)

    def test_without_tray_host_the_program_warns_and_keeps_running(self):
        program = self.start("--window", "wizard", tray=False)
        program.wait_log(r"WARN .*no system tray is available")
        harness.find_window("Check wizard")
        time.sleep(1)
        self.assertTrue(program.running())

    def test_window_is_centred_fixed_and_closing_it_keeps_the_program_running(self):
        program = self.start("--window", "wizard")
        wid = harness.find_window("Check wizard")
        (x, y, width, height), hints = harness.window_geometry(wid)
        self.assertEqual((560, 680), (width, height))
        self.assertEqual(((1280 - 560) // 2, (1024 - 680) // 2), (x, y))
        self.assertIn("minimum size: 560 by 680", hints)
        self.assertIn("maximum size: 560 by 680", hints)
        harness.screenshot("framework-wizard")

        harness.close_window(wid)
        program.wait_log(r"window event window=wizard kind=destroyed")
        program.wait_log(r"exit requested code=none")
        self.assertLess(program.output().index("kind=close-requested"), program.output().index("kind=destroyed"))
        harness.wait_until(lambda: harness.window_gone(wid), 10, "the window to go")
        time.sleep(0.5)
        self.assertTrue(program.running())

        # The label is free again: the next request makes a new window.
        self.tray.click("Pair phone")
        harness.find_window("Check pair")
        self.quit(program)

    def test_bridge_answers_commands_and_refuses_what_the_window_may_not_do(self):
        port = harness.free_port()
        program = self.start("--window", "wizard", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        page = harness.Cdp(port, "wizard")
        cases = [
            ("result", "tessaron.invoke('echo', {a: [1, 'ü'], b: null})", {"a": [1, "ü"], "b": None}),
            ("no args", "tessaron.invoke('echo')", {}),
            ("error text", "tessaron.invoke('fail').then(() => 'resolved', e => 'rejected: ' + e)", "rejected: it failed: <b>"),
            ("unknown command", "tessaron.invoke('nobody').catch(e => e)", "command nobody not found"),
            ("command not allowed", "tessaron.invoke('get_secrets').catch(e => e)", "command get_secrets not allowed on window wizard"),
            ("answer from another thread", "tessaron.invoke('later')", {"main_thread_before": True}),
            ("label", "tessaron.label", "wizard"),
            ("bridge cannot be replaced", "(() => { try { window.tessaron = 1 } catch (e) {} return typeof window.tessaron })()", "object"),
        ]
        for name, expression, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected, page.evaluate(expression))
        self.assertIn('command window=wizard name=echo args={"a":[1,"ü"],"b":null}', program.output())
        self.assertNotIn("name=get_secrets", program.output())
        self.assertNotIn("name=enable_autostart", program.output())

        # Events: from the native side to every listener, and from a page.
        page.evaluate("""window.seen = []; tessaron.listen('status', m => seen.push(m)).then(u => { window.unlisten = u })""")
        self.tray.click("Send status")
        harness.wait_until(lambda: page.evaluate("seen.length") == 1, 10, "the status event")
        self.assertEqual([{"event": "status", "payload": {"state": "ready", "port": 8737}}], page.evaluate("seen"))
        page.evaluate("tessaron.emit('status', {state: 'starting'})")
        harness.wait_until(lambda: page.evaluate("seen.length") == 2, 10, "the page's own event")
        page.evaluate("unlisten()")
        self.tray.click("Send status")
        program.wait_log(r"menu chosen id=emit(.|\n)*menu chosen id=emit")
        time.sleep(0.5)
        self.assertEqual(2, page.evaluate("seen.length"))

        # The page stays on the embedded files and opens no window.
        self.assertIsNone(page.evaluate("window.open('tessaron://app/index.html')"))
        page.evaluate("location.href = 'https://example.org/'")
        time.sleep(1)
        self.assertEqual("tessaron://app/index.html", page.evaluate("location.href"))
        program.wait_log(r"navigation refused: https://example.org/")
        self.assertEqual("not found", page.evaluate("fetch('tessaron://app/missing.js').then(r => String(r.status), () => 'not found')"))

        # A page script can use the channel itself, so the checks are on the native side. (A second
        # channel client takes the page's transport over: these come last.)
        direct = [
            ("channel directly: args not an object", """new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {
                 const b = ch.objects.tessaron;
                 b.settled.connect((id, ok, json) => { if (id === 9001) resolve([ok, JSON.parse(json)]) });
                 b.invoke(9001, 'echo', '[1, 2]'); }))""", [False, "invalid args for command echo: expected an object"]),
            ("channel directly: command not allowed", """new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {
                 const b = ch.objects.tessaron;
                 b.settled.connect((id, ok, json) => { if (id === 9002) resolve([ok, JSON.parse(json)]) });
                 b.invoke(9002, 'enable_autostart', '{}'); }))""", [False, "command enable_autostart not allowed on window wizard"]),
        ]
        for name, expression, expected in direct:
            with self.subTest(name):
                self.assertEqual(expected, page.evaluate(expression))
        page.close()
        self.quit(program)

    def test_each_window_is_held_to_its_own_permission_set(self):
        port = harness.free_port()
        program = self.start("--window", "listener", "--window", "other", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        listener = harness.Cdp(port, "listener")
        other = harness.Cdp(port, "other")
        cases = [
            ("listen allowed", listener, "tessaron.listen('status', () => {}).then(u => typeof u)", "function"),
            ("invoke refused", listener, "tessaron.invoke('echo', {}).catch(e => e)", "command echo not allowed on window listener"),
            ("close refused", listener, "tessaron.close().catch(e => e)", "close not allowed on window listener"),
            ("dialog refused", listener, "tessaron.openFolderDialog({}).catch(e => e)", "openFolderDialog not allowed on window listener"),
            ("no set: listen refused", other, "tessaron.listen('status', () => {}).catch(e => e)", "listen not allowed on window other"),
            ("no set: emit refused", other, "tessaron.emit('status', 1).catch(e => e)", "emit not allowed on window other"),
            ("no set: focus refused", other, "tessaron.setFocus().catch(e => e)", "setFocus not allowed on window other"),
        ]
        for name, page, expression, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected, page.evaluate(expression))
        self.assertNotIn("framework_check: command", program.output())
        harness.find_window("Check listener")
        listener.close()
        other.close()
        self.quit(program)

    def test_pages_policy_refuses_inline_script_and_eval(self):
        port = harness.free_port()
        program = self.start("--window", "wizard", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        page = harness.Cdp(port, "wizard")
        inline = """new Promise(resolve => { const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true'; document.head.appendChild(s);
            setTimeout(() => resolve(window.inlineRan === true), 300) })"""
        self.assertFalse(page.evaluate(inline))
        # Evaluated as the page's own script would be: the debugger's exemption from the policy is off.
        result = page.call("Runtime.evaluate", expression="(() => { try { return eval('6 * 7') } catch (e) { return e.name } })()",
                           returnByValue=True, allowUnsafeEvalBlockedByCSP=False)
        self.assertEqual("EvalError", result["result"]["value"])
        result = page.call("Runtime.evaluate", expression="(() => { try { return new Function('return 1')() } catch (e) { return e.name } })()",
                           returnByValue=True, allowUnsafeEvalBlockedByCSP=False)
        self.assertEqual("EvalError", result["result"]["value"])
        program.wait_log(r"Refused to execute inline script because it violates the following Content Security Policy")
        page.close()
        self.quit(program)

    def test_page_closes_its_own_window_and_folder_dialog_answers(self):
        port = harness.free_port()
        program = self.start("--window", "pair", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        page = harness.Cdp(port, "pair")
        folder = self.home.root / "Bilder ü"
        folder.mkdir()
        page.evaluate(f"window.picked = 'waiting'; tessaron.openFolderDialog({{defaultPath: {json.dumps(str(self.home.root))}, title: 'Pick one'}}).then(p => {{ window.picked = p }})",
                      await_promise=False)
        dialog = harness.find_window("Pick one")
        harness.close_window(dialog)
        harness.wait_until(lambda: page.evaluate("window.picked") is None, 10, "the cancelled dialog's answer")

        # The dialog opens in the folder it is given and takes it on Return, as the user's choice.
        # (Typed into the dialog, a non-ASCII name loses characters: xdotool remaps a key for each.)
        page.evaluate(f"window.picked = 'waiting'; tessaron.openFolderDialog({{defaultPath: {json.dumps(str(folder))}, title: 'Pick again'}}).then(p => {{ window.picked = p }})",
                      await_promise=False)
        dialog = harness.find_window("Pick again")
        time.sleep(0.5)

        def chosen():
            if page.evaluate("window.picked") != "waiting":
                return True
            if not harness.window_gone(dialog):
                subprocess.run(["xdotool", "key", "--window", str(dialog), "Return"], check=False, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            return False
        harness.wait_until(chosen, 10, "the chosen folder")
        self.assertEqual(str(folder), page.evaluate("window.picked"))

        wid = harness.find_window("Check pair")
        try:
            page.evaluate("tessaron.close(); true", await_promise=False)
        except OSError:
            pass  # the page may be gone before the debugger's answer
        program.wait_log(r"window event window=pair kind=destroyed")
        harness.wait_until(lambda: harness.window_gone(wid), 10, "the window to go")
        self.assertTrue(program.running())
        self.quit(program)

    def test_second_start_hands_over_and_ends_with_zero(self):
        program = self.start()
        program.wait_log(r"menu|")  # started
        self.tray.wait_item()
        second = self.start("--autostart", name="framework-second-start")
        self.assertEqual(0, second.wait(20))
        program.wait_log(r"second instance args=\S+tessaron-framework-check --autostart cwd=" + str(self.home.root))
        harness.find_window("Check pair")
        self.assertIn("handed over to the running instance", second.output())
        self.quit(program)

    def test_two_starts_in_the_same_instant_leave_one_instance(self):
        self.tray = harness.TrayHost()
        starts = [self.start(name=f"framework-same-instant-{i}") for i in range(3)]
        harness.wait_until(lambda: sum(1 for p in starts if not p.running()) == 2, 30, "two starts to end")
        ended = [p for p in starts if not p.running()]
        self.assertEqual([0, 0], [p.proc.returncode for p in ended])
        survivor = next(p for p in starts if p.running())
        survivor.wait_log(r"second instance(.|\n)*second instance")
        self.quit(survivor)

    def test_message_box_does_not_block_and_autostart_entry_is_written(self):
        program = self.start()
        self.tray.wait_item()
        self.tray.click("Message")
        program.wait_log(r"message box returned")
        box = harness.find_window("Tessaron Check")
        harness.screenshot_painted("framework-message-box-plain-text", box)
        # Markup in the text is shown as the characters it is made of: plain text has no links.
        self.tray.click("Inspect messages")
        program.wait_log(r'message box plain=true links=\w+ text="A message <b>bold</b> '
                         r'<a href=\\"https://example.com/\\">link</a>"')
        self.tray.click("Autostart")
        program.wait_log(r"INFO framework_check: autostart error=$|autostart error=\n")
        entry = self.home.config / "autostart" / f"{IDENTIFIER}.desktop"
        text = entry.read_text()
        self.assertIn(f"Exec={CHECK()} --autostart\n", text)
        self.assertIn("Type=Application\n", text)
        validate = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual(0, validate.returncode, validate.stdout + validate.stderr)
        self.quit(program)


    def test_autostart_entry_of_a_program_whose_path_holds_line_breaks(self):
        """The path goes into Exec= escaped as a desktop entry's string value and quoted argument
        are: the entry keeps one Exec line, and decoding it gives the path back."""
        folder = self.home.root / "odd\nExec=/usr/bin/xterm\tfolder $x"
        folder.mkdir(parents=True)
        program_path = folder / "tessaron-framework-check"
        shutil.copy2(CHECK(), program_path)
        self.tray = harness.TrayHost()
        program = harness.Program([str(program_path)], self.home.env(TESSARON_CHECK_DIR=str(self.home.root)),
                                  "framework-autostart-odd-path")
        self.programs.append(program)
        self.tray.wait_item()
        self.tray.click("Autostart")
        program.wait_log(r"INFO framework_check: autostart error=$|autostart error=\n")
        text = (self.home.config / "autostart" / f"{IDENTIFIER}.desktop").read_text()
        exec_lines = [line for line in text.splitlines() if line.startswith("Exec")]
        self.assertEqual(1, len(exec_lines), text)
        self.assertFalse(any(line.startswith("/usr/bin/xterm") for line in text.splitlines()), text)
        self.assertEqual([str(program_path), "--autostart"], decode_exec(exec_lines[0][len("Exec="):]))
        validate = subprocess.run(["desktop-file-validate", str(self.home.config / "autostart" / f"{IDENTIFIER}.desktop")],
                                  capture_output=True, text=True)
        self.assertEqual(0, validate.returncode, validate.stdout + validate.stderr)
        self.quit(program)

    def test_open_folder_hands_only_folders_to_the_opener(self):
        launcher = self.home.root / "evil.desktop"
        launcher.write_text("[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n")
        bin_dir = self.home.root / "bin"
        bin_dir.mkdir(parents=True)
        opened = self.home.root / "opened"
        (bin_dir / "xdg-open").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
        (bin_dir / "xdg-open").chmod(0o755)
        link = self.home.root / "link-to-launcher"
        link.symlink_to(launcher)
        program = self.start(TESSARON_CHECK_OPEN=f"{launcher}:{link}", PATH=f"{bin_dir}:{os.environ['PATH']}")
        self.tray.wait_item()
        self.tray.click("Open folder")
        program.wait_log(r"open folder error=Not a directory: " + re.escape(str(launcher)) +
                         r"\n.*open folder error=Not a directory: " + re.escape(str(link)))
        self.quit(program)
        self.assertFalse(opened.exists())


def decode_exec(value):
    """The arguments of an Exec value as a launcher reads them: first the string value's escapes,
    then the quoting of each argument."""
    string = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[m.group(1)], value)
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(string):
        c = string[i]
        if quoted:
            if c == "\\":
                i += 1
                current += string[i]
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if started:
        args.append(current)
    return [a.replace("%%", "%") for a in args]


if __name__ == "__main__":
    unittest.main(verbosity=2)
