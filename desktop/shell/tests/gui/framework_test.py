#!/usr/bin/python3
"""The Qt framework layer, tested through tessaron-framework-check on Xvfb: the tray as a tray host
sees it, windows closed by the window manager's message, the page bridge and its permission checks,
the pages' content security policy, second starts and the exit."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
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
        self.panel = None

    def tearDown(self):
        for program in self.programs:
            program.kill()
        if self.tray:
            self.tray.stop()
        if self.panel:
            self.panel.stop()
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
             ("Message", True), ("Autostart", True), ("Tom & Jerry__1", True), ("Inspect messages", True),
             ("Open folder", True), ("Version 0.1.3", False), ("", True), ("Quit", True)],
            [(e["label"], e["enabled"]) for e in state["menu"]])
        self.assertEqual(["separator", "separator"], [e["type"] for e in state["menu"] if e["type"] != "standard"])
        icon = next(i for i in state["icons"] if i["width"] == 32)
        self.assertEqual((255, 140, 140, 140), harness.icon_pixel(icon, 15, 15))
        self.assertEqual(0, harness.icon_pixel(icon, 0, 0)[0])

        # Single properties, as a host may ask for them: the entry's own, the protocol's default,
        # and an error answer (at once, and nothing logged) for what does not exist.
        import dbus
        warnings = program.count(r" WARN ")
        get = lambda *args: harness.sni_call("GetProperty", *args, interface="com.canonical.dbusmenu")
        self.assertEqual("Starting …", get(1, "label"))
        self.assertEqual(False, get(1, "enabled"))
        self.assertEqual(True, get(3, "enabled"))
        for name, args in (("unknown entry", (99, "label")), ("unknown property", (3, "no-such-property"))):
            with self.subTest(name):
                started = time.monotonic()
                with self.assertRaises(dbus.exceptions.DBusException) as raised:
                    get(*args)
                self.assertEqual("org.freedesktop.DBus.Error.InvalidArgs", raised.exception.get_dbus_name())
                self.assertLess(time.monotonic() - started, 5)
        self.assertEqual("Starting …", get(1, "label"))  # the item answers on
        self.assertEqual(warnings, program.count(r" WARN "))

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
            ("unknown command", "tessaron.invoke('nobody').catch(e => e)", "there is no command named nobody"),
            ("unknown to no window", "tessaron.invoke('enable_autostart').catch(e => e)", "there is no command named enable_autostart"),
            ("declined by the handler", "tessaron.invoke('stray').catch(e => e)", "there is no command named stray"),
            ("command not allowed", "tessaron.invoke('get_secrets').catch(e => e)", "the window wizard may not use get_secrets"),
            ("answer from another thread", "tessaron.invoke('later')", {"main_thread_before": True}),
            ("label", "tessaron.label", "wizard"),
            ("bridge cannot be replaced", "(() => { try { window.tessaron = 1 } catch (e) {} return typeof window.tessaron })()", "object"),
        ]
        for name, expression, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected, page.evaluate(expression))
        self.assertIn('command window=wizard name=echo args={"a":[1,"ü"],"b":null}', program.output())
        self.assertNotIn("name=get_secrets", program.output())
        self.assertNotIn("name=nobody", program.output())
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
        # Only the page itself loads as a document: an address that names no file, or another of
        # the page's files, leaves the window on its page (not on an error page with the bridge).
        for address in ("tessaron://app/missing.html", "tessaron://app/style.css", "tessaron://app/index.html?x=1"):
            with self.subTest(address):
                page.evaluate(f"location.href = {json.dumps(address)}")
                program.wait_log(r"navigation refused: " + re.escape(address))
                self.assertEqual("tessaron://app/index.html", page.evaluate("location.href"))
                self.assertEqual({"x": 1}, page.evaluate("tessaron.invoke('echo', {x: 1})"))
        # Nor does a form sent to the page itself, whatever its method: the window keeps its page,
        # its policy and its bridge, and the history gains nothing.
        for method in ("post", "get"):
            with self.subTest(f"form sent by {method}"):
                refused = program.count(r"navigation refused: tessaron://app/index\.html")
                page.evaluate(f"""(() => {{ const form = document.createElement('form'); form.method = '{method}';
                    form.action = 'tessaron://app/index.html'; document.body.appendChild(form); form.submit(); }})()""")
                harness.wait_until(lambda: program.count(r"navigation refused: tessaron://app/index\.html") > refused, 10,
                                   "the refusal of the form")
                time.sleep(0.5)
                self.assertEqual("tessaron://app/index.html", page.evaluate("location.href"))
                self.assertEqual(1, page.evaluate("history.length"))
                self.assertEqual({"x": 1}, page.evaluate("tessaron.invoke('echo', {x: 1})"))

        # The policy names the two scripts injected into this window's pages by their digests: the
        # channel's script and the bridge script as injected, label and all.
        policy = page.evaluate("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content")
        hashes = re.findall(r"'sha256-([A-Za-z0-9+/=]+)'", policy)
        bridge = (Path(os.environ["TESSARON_SOURCE"]) / "desktop/shell/src/framework/qt/windows/bridge.js").read_text()
        injected = bridge.replace("@LABEL@", json.dumps("wizard"))
        self.assertEqual(2, len(hashes), policy)
        self.assertEqual(base64.b64encode(hashlib.sha256(injected.encode()).digest()).decode(), hashes[1])
        self.assertNotEqual(hashes[0], hashes[1])

        # A page script can use the channel itself, so the checks are on the native side. (A second
        # channel client takes the page's transport over: these come last.)
        direct = [
            ("channel directly: args not an object", """new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {
                 const b = ch.objects.tessaron;
                 b.settled.connect((id, ok, json) => { if (id === 9001) resolve([ok, JSON.parse(json)]) });
                 b.invoke(9001, 'echo', '[1, 2]'); }))""", [False, "the arguments for echo must be one JSON object"]),
            ("channel directly: command not allowed", """new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {
                 const b = ch.objects.tessaron;
                 b.settled.connect((id, ok, json) => { if (id === 9002) resolve([ok, JSON.parse(json)]) });
                 b.invoke(9002, 'get_secrets', '{}'); }))""", [False, "the window wizard may not use get_secrets"]),
        ]
        for name, expression, expected in direct:
            with self.subTest(name):
                self.assertEqual(expected, page.evaluate(expression))

        # Values nested far deeper than the program's JSON reader takes are refused as they come
        # in, arguments and event payloads alike, and the program goes on.
        deep = [
            ("deep list", "invoke", "'echo', " + "'['.repeat(100000) + ']'.repeat(100000)", "the arguments for echo cannot be read: "),
            ("deep object", "invoke", "'echo', " + "'{\"a\":'.repeat(100000) + '1' + '}'.repeat(100000)", "the arguments for echo cannot be read: "),
            ("deep payload", "emitEvent", "'status', " + "'['.repeat(100000) + ']'.repeat(100000)", "the payload of status cannot be read: "),
        ]
        for number, (name, method, args, refusal) in enumerate(deep, start=9010):
            with self.subTest(name):
                ok, text = page.evaluate(f"""new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {{
                     const b = ch.objects.tessaron;
                     b.settled.connect((id, ok, json) => {{ if (id === {number}) resolve([ok, JSON.parse(json)]) }});
                     b.{method}({number}, {args}); }}))""")
                self.assertFalse(ok)
                self.assertTrue(text.startswith(refusal) and "recursion limit exceeded" in text, text)
        self.assertTrue(program.running())

        # The channel hands a page QObject's deleteLater too; the bridge outlives the call (the
        # channel itself refuses it for a published object, and the bridge ignores a deferred delete).
        answer = page.evaluate("""new Promise(resolve => new QWebChannel(qt.webChannelTransport, ch => {
             const b = ch.objects.tessaron;
             b.settled.connect((id, ok, json) => { if (id === 9020) resolve([ok, JSON.parse(json)]) });
             b.deleteLater();
             setTimeout(() => b.invoke(9020, 'echo', '{"still": true}'), 300);
             setTimeout(() => resolve('no answer'), 5000); }))""")
        self.assertEqual([True, {"still": True}], answer)
        program.wait_log(r"Not deleting non-wrapped object|refused to end the bridge of window wizard")
        self.assertTrue(program.running())
        page.close()
        self.quit(program)

    def test_the_installed_windows_module_opens_the_pages_to_no_debugger(self):
        # The module that is installed (and packaged), beside a copy of the program: whatever the
        # environment asks for, no debugging port opens.
        installed = harness.build_dir() / "desktop" / "installed" / "tessaron-windows.so"
        if not installed.exists():
            installed = harness.build_dir() / "desktop" / "tessaron-windows.so"
        folder = self.home.root / "bin"
        folder.mkdir()
        shutil.copy2(CHECK(), folder / "tessaron-framework-check")
        shutil.copy2(installed, folder / "tessaron-windows.so")
        ports = [harness.free_port() for _ in range(5)]
        self.tray = harness.TrayHost()
        # The engine takes the last of several port switches: whichever spelling were let through
        # last would open its port.
        env = self.home.env(TESSARON_CHECK_DIR=str(self.home.root), SPDLOG_LEVEL="debug",
                            TESSARON_REMOTE_DEBUGGING_PORT=str(ports[0]),
                            QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{ports[1]}",
                            QTWEBENGINE_CHROMIUM_FLAGS=f"--remote-debugging-port={ports[2]} "
                                                       f"\"--remote-debugging-port\"={ports[3]} "
                                                       f"-remote-debugging-port={ports[4]}")
        program = harness.Program([str(folder / "tessaron-framework-check"), "--window", "wizard"], env,
                                  "framework-installed-module")
        self.programs.append(program)
        program.wait_log(r"windows module loaded path=" + re.escape(str(folder)))
        program.wait_log(r"page loaded window=wizard ok=true")
        for port in ports:
            with self.subTest(port=port), self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertNotIn("remote debugging", program.output())
        self.quit(program)

    def test_each_window_is_held_to_its_own_permission_set(self):
        port = harness.free_port()
        program = self.start("--window", "listener", "--window", "other", TESSARON_REMOTE_DEBUGGING_PORT=str(port))
        listener = harness.Cdp(port, "listener")
        other = harness.Cdp(port, "other")
        cases = [
            ("listen allowed", listener, "tessaron.listen('status', () => {}).then(u => typeof u)", "function"),
            ("invoke refused", listener, "tessaron.invoke('echo', {}).catch(e => e)", "the window listener may not use echo"),
            ("close refused", listener, "tessaron.close().catch(e => e)", "the window listener may not use close"),
            ("dialog refused", listener, "tessaron.openFolderDialog({}).catch(e => e)", "the window listener may not use openFolderDialog"),
            ("unlisten refused", listener,
             "tessaron.listen('status', () => {}).then(unlisten => unlisten()).catch(e => e)", "the window listener may not use unlisten"),
            ("no set: listen refused", other, "tessaron.listen('status', () => {}).catch(e => e)", "the window other may not use listen"),
            ("no set: emit refused", other, "tessaron.emit('status', 1).catch(e => e)", "the window other may not use emit"),
            ("no set: focus refused", other, "tessaron.setFocus().catch(e => e)", "the window other may not use setFocus"),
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

    def test_a_start_while_the_main_thread_is_busy_hands_over_at_once(self):
        # The first handover holds the main thread for 7 s, as building the pairing window does
        # under load; a start with another runtime folder meanwhile gets its answer all the same.
        program = self.start(TESSARON_CHECK_HANDOVER_BUSY_MS="7000")
        self.tray.wait_item()
        second = self.start("--autostart", name="framework-busy-first")
        self.assertEqual(0, second.wait(20), second.output())
        other = self.home.root / "other-runtime"
        other.mkdir(mode=0o700)
        third = self.start("--autostart", name="framework-busy-second", XDG_RUNTIME_DIR=str(other))
        self.assertEqual(0, third.wait(20), third.output())
        self.assertIn("handed over to the running instance", third.output())
        self.assertEqual(0, program.count(r"main thread free again"))
        program.wait_log(r"second instance args=(.|\n)*second instance args=", timeout=30)
        harness.find_window("Check pair")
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

    def address(self):
        """Where the running check program listens for later starts, as it wrote it in its data folder."""
        return (self.home.root / f"{IDENTIFIER}.address").read_text().strip()

    def test_a_tray_host_that_comes_later_or_restarts_shows_the_item_as_it_is_now(self):
        program = self.start(tray=False)
        program.wait_log(r"WARN .*no system tray is available")
        self.tray = harness.TrayHost()
        self.tray.wait_item(10)
        self.assertEqual("Tessaron Check", self.tray.read()["tooltip"])
        self.tray.click("Ready")
        harness.wait_until(lambda: self.tray.read()["tooltip"] == "Tessaron Check – Ready", 10, "the new state")

        # The host goes and comes back: it gets the item again, with the state of now.
        self.tray.stop()
        self.tray = harness.TrayHost()
        self.tray.wait_item(10)
        state = self.tray.read()
        self.assertEqual("Tessaron Check – Ready", state["tooltip"])
        self.assertEqual("Ready", state["menu"][0]["label"])
        self.assertEqual((255, 31, 138, 112), harness.icon_pixel(next(i for i in state["icons"] if i["width"] == 32), 15, 15))
        self.assertGreaterEqual(program.count(r"tray icon handed to the tray host"), 2)
        self.assertEqual([], harness.lines_not_in_log_form(program.output()))
        self.quit(program)

    def test_texts_reach_the_host_as_they_are_and_a_click_on_the_icon_shows_the_menu(self):
        program = self.start()
        self.tray.wait_item()
        # The menu protocol reads "_" as an access-key mark: doubled, the host shows the text itself.
        labels = [e["label"] for e in self.tray.read()["menu"]]
        self.assertIn("Tom & Jerry__1", labels)
        self.tray.click("Tom & Jerry__1")
        program.wait_log(r"menu chosen id=odd")
        self.assertTrue(harness.sni_call("Get", "org.kde.StatusNotifierItem", "ItemIsMenu",
                                         interface="org.freedesktop.DBus.Properties"))
        # A host that sends a click on the icon (left button) gets the menu all the same.
        self.assertEqual([], harness.xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid)))
        harness.sni_call("Activate", 640, 30)
        harness.wait_until(lambda: harness.xdotool("search", "--onlyvisible", "--pid", str(program.proc.pid)), 10,
                           "the menu to open")
        harness.screenshot("framework-menu-on-click")
        self.quit(program)

    def test_in_a_real_panel_a_left_click_opens_the_menu_with_its_texts_and_an_entry_acts(self):
        self.panel = harness.XfcePanel(self.home.root / "panel").start()
        program = self.start(tray=False)
        program.wait_log(r"tray icon handed to the tray host")

        def icon_x():
            shot = harness.screenshot("framework-panel")
            return harness.first_x_of_colour(shot, 12, (140, 140, 140))
        x = harness.wait_until(icon_x, 20, "the grey disc in the panel")
        region = (max(0, x - 200), 30, 200, 240)
        self.assertEqual(1, harness.colours_in(harness.screenshot("framework-panel"), *region))
        subprocess.run(["xdotool", "mousemove", str(x + 6), "12", "click", "1"], check=True)
        harness.wait_until(lambda: harness.colours_in(harness.screenshot("framework-panel-menu"), *region) > 2, 10,
                           "the panel's menu")
        # The screenshot shows the entry as "Tom & Jerry_1". Pointed at and clicked, it reaches the program.
        row = (max(0, x - 200), 183, 200, 20)
        plain = harness.colours_in(harness.screenshot("framework-panel-menu"), *row)
        subprocess.run(["xdotool", "mousemove", str(x - 60), "180", "mousemove", str(x - 60), "193"], check=True)
        harness.wait_until(lambda: harness.colours_in(harness.screenshot("framework-panel-entry"), *row) != plain, 10,
                           "the entry under the pointer to light up")
        subprocess.run(["xdotool", "click", "1"], check=True)
        program.wait_log(r"menu chosen id=odd")

    def test_the_guard_holds_per_data_folder_whatever_the_runtime_folder_of_a_start_says(self):
        program = self.start()
        self.tray.wait_item()
        self.assertTrue(self.address().startswith(str(self.home.runtime) + "/"), self.address())
        shared = self.home.root / "shared"
        shared.mkdir(mode=0o777)
        shared.chmod(0o777)
        other = self.home.root / "other-runtime"
        other.mkdir(mode=0o700)
        cases = [("another private runtime folder", str(other)), ("a shared runtime folder", str(shared)),
                 ("a missing runtime folder", str(self.home.root / "missing")), ("none", "")]
        for number, (name, runtime) in enumerate(cases, start=1):
            with self.subTest(name):
                second = self.start("--autostart", name=f"framework-guard-{number}", XDG_RUNTIME_DIR=runtime)
                self.assertEqual(0, second.wait(20), second.output())
                harness.wait_until(lambda: program.count(r"second instance args=") == number, 10, "the handover")
        self.assertEqual([], list(shared.iterdir()))
        self.quit(program)

    def test_a_runtime_folder_that_is_not_the_users_own_and_private_is_not_used(self):
        shared = self.home.root / "shared"
        shared.mkdir()
        foreign = self.home.root / "foreign"
        foreign.mkdir(mode=0o700)
        os.chown(foreign, 65534, 65534)
        link = self.home.root / "link"
        link.symlink_to(self.home.runtime)
        cases = [("mode 0777", shared, 0o777), ("mode 0755", shared, 0o755), ("another user's", foreign, None),
                 ("a link", link, None)]
        self.tray = harness.TrayHost()
        for name, folder, mode in cases:
            with self.subTest(name):
                if mode is not None:
                    folder.chmod(mode)
                program = self.start(name=f"framework-runtime-{name.replace(' ', '-')}", XDG_RUNTIME_DIR=str(folder))
                harness.wait_until(lambda: (self.home.root / f"{IDENTIFIER}.address").exists(), 20, "the channel")
                self.assertFalse(self.address().startswith(str(folder)), self.address())
                second = self.start(name=f"framework-runtime-second-{name.replace(' ', '-')}", XDG_RUNTIME_DIR=str(folder))
                self.assertEqual(0, second.wait(20), second.output())
                program.wait_log(r"second instance args=")
                self.quit(program)
                (self.home.root / f"{IDENTIFIER}.address").unlink()

    def test_a_removed_socket_is_made_again_and_a_killed_instance_leaves_no_guard(self):
        program = self.start()
        self.tray.wait_item()
        os.remove(self.address())
        second = self.start(name="framework-after-removed-socket")
        self.assertEqual(0, second.wait(20), second.output())
        program.wait_log(r"single-instance channel made again")
        program.wait_log(r"second instance args=")

        # An instance that has run for an hour still holds the guard: its lock has no age limit.
        lock = self.home.root / f"{IDENTIFIER}.lock"
        hour_ago = time.time() - 3600
        os.utime(lock, (hour_ago, hour_ago))
        third = self.start(name="framework-old-lock")
        self.assertEqual(0, third.wait(20), third.output())

        # Killed, it leaves a lock behind that the next start takes over at once.
        program.proc.kill()
        program.proc.wait()
        started = time.monotonic()
        fourth = self.start(name="framework-after-kill")
        fourth.wait_log(r"tray icon handed to the tray host", timeout=20)
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(fourth.running())
        self.assertNotIn("handed over", fourth.output())
        self.quit(fourth)

    def test_links_pipes_and_huge_files_at_the_guards_names_are_never_followed_nor_waited_on(self):
        lock = self.home.root / f"{IDENTIFIER}.lock"
        address = self.home.root / f"{IDENTIFIER}.address"
        victim = self.home.root / "victim"
        victim.write_text("keep")

        def plant(path, kind):
            if path.exists() or path.is_symlink():
                path.unlink()
            if kind == "link":
                path.symlink_to(victim)
            elif kind == "pipe":
                os.mkfifo(path)
            else:
                with open(path, "wb") as f:
                    f.truncate(600 << 20)

        # Planted before the start: the lock's name.
        self.tray = harness.TrayHost()
        for kind in ("link", "pipe"):
            with self.subTest(f"lock file: {kind}"):
                plant(lock, kind)
                program = self.start(name=f"framework-planted-lock-{kind}")
                program.wait_log(r"tray icon handed to the tray host", timeout=20)
                program.wait_log(r"WARN .*single-instance lock replaced")
                self.assertTrue(lock.is_file() and not lock.is_symlink())
                second = self.start("--autostart", name=f"framework-planted-lock-{kind}-second")
                self.assertEqual(0, second.wait(20), second.output())
                self.quit(program)
        self.assertEqual("keep", victim.read_text())

        # Planted while the program runs: the address's name, checked every second.
        program = self.start(name="framework-planted-address")
        self.tray.wait_item()
        socket_path = self.address()
        for number, kind in enumerate(("link", "pipe", "huge"), start=1):
            with self.subTest(f"address file: {kind}"):
                plant(address, kind)
                harness.wait_until(lambda: address.is_file() and not address.is_symlink()
                                   and address.stat().st_size < 4096, 10, "the address to be written again")
                self.assertEqual(socket_path, self.address())
                second = self.start("--autostart", name=f"framework-planted-address-{kind}")
                self.assertEqual(0, second.wait(20), second.output())
                harness.wait_until(lambda: program.count(r"second instance args=") == number, 10, "the handover")
        self.assertEqual("keep", victim.read_text())
        self.assertEqual(["a link", "a pipe", "larger than 4096 bytes"],
                         re.findall(r"WARN .*single-instance file ignored path=\S+ error=(?:not a regular file: )?(.*)",
                                    program.output()))

        # A start that meets a pipe while the running program cannot mend it ends, in its time.
        os.kill(program.proc.pid, signal.SIGSTOP)
        try:
            plant(address, "pipe")
            second = self.start(name="framework-planted-address-stopped")
            self.assertEqual(1, second.wait(30))
        finally:
            os.kill(program.proc.pid, signal.SIGCONT)
        self.assertRegex(second.output(), r"WARN .*single-instance file ignored path=\S+address error=not a regular file: a pipe")
        harness.wait_until(lambda: address.is_file(), 10, "the address to be written again")
        self.quit(program)

    def test_the_channel_survives_deep_json_and_idle_connections(self):
        program = self.start()
        self.tray.wait_item()
        idle = []
        for _ in range(20):
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(self.address())
            idle.append(connection)
        deep = socket.socket(socket.AF_UNIX)
        deep.connect(self.address())
        deep.sendall(b"[" * 100000 + b"\n")
        deep.settimeout(10)
        self.assertEqual(b"", deep.recv(16))  # refused by closing
        deep.close()
        self.assertTrue(program.running())

        second = self.start("--autostart", name="framework-beside-idle")
        self.assertEqual(0, second.wait(20), second.output())
        program.wait_log(r"second instance args=")
        # Connections that send nothing are closed after a short while.
        for connection in idle:
            connection.settimeout(10)
            self.assertEqual(b"", connection.recv(16))
            connection.close()
        self.quit(program)

    def test_a_start_that_cannot_hand_over_says_so_in_one_line(self):
        program = self.start()
        self.tray.wait_item()
        os.kill(program.proc.pid, signal.SIGSTOP)
        try:
            second = self.start(name="framework-unreachable")
            started = time.monotonic()
            self.assertEqual(1, second.wait(30))
            self.assertLess(time.monotonic() - started, 10)
        finally:
            os.kill(program.proc.pid, signal.SIGCONT)
        output = second.output()
        self.assertEqual([], harness.lines_not_in_log_form(output))
        errors = [line for line in output.splitlines() if " ERROR " in line]
        self.assertEqual(1, len(errors), output)
        self.assertRegex(errors[0], r"another instance is running \(process \d+\) but did not take over this start within 5 s on /")
        self.assertNotIn("error while building", output)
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
