"""What the desktop program's tests under Xvfb share.

A test script calls `enter_session()` first: it runs itself again inside a private network namespace
(`unshare --net`, loopback up: the program announces mDNS) on a virtual display with its own session
bus (`xvfb-run -a dbus-run-session`), with NO_AT_BRIDGE=1. Then:

  TrayHost()                 the stand-in tray host (tray_host.py) on that bus
  XfcePanel(root)            a real tray host: Debian's xfce4-panel with its default panel
  sni_item(timeout)          what a tray host reads of the item registered with the bus's watcher
  Program([...], env=...)    the program, its standard output and error in a file, read as log lines
  find_window(title)         the X window of a top-level window, by its exact title
  close_window(wid)          the window manager's close message (WM_DELETE_WINDOW) to a window
  window_geometry(wid)       (x, y, width, height) and the size hints of a window
  screenshot(path)           the whole virtual screen as a PNG (`import -window root`)
  screenshot_painted(name, wid)  the same once the window's area shows more than one flat colour
  Cdp(port, label)           the page of a window over the remote debugging port: evaluate()

Environment the program reads in these tests: TESSARON_REMOTE_DEBUGGING_PORT opens the pages to a
debugger on 127.0.0.1 (never set outside tests); XDG_CONFIG_HOME, XDG_RUNTIME_DIR and HOME give it
a fresh data folder, guard folder and autostart folder per test; SPDLOG_LEVEL=debug adds the
"page loaded window=<label> ok=true" line of the windows module.
Artefacts (screenshots, logs) go to $TESSARON_ARTIFACTS, else <build>/artifacts.
"""

import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCREEN = "1280x1024x24"


def enter_session():
    """Runs this script again on Xvfb with a session bus in a private network namespace."""
    if os.environ.get("TESSARON_GUI_SESSION") == "1":
        return
    missing = [p for p in ("unshare", "xvfb-run", "dbus-run-session", "xdotool", "import", "ip") if not shutil.which(p)]
    if missing:
        print(f"missing programs: {' '.join(missing)}", file=sys.stderr)
        sys.exit(1)
    env = dict(os.environ, TESSARON_GUI_SESSION="1", NO_AT_BRIDGE="1")
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    inner = " ".join(["ip link set lo up &&", "exec xvfb-run -a", f"-s '-screen 0 {SCREEN} -nolisten tcp'",
                      "dbus-run-session --", "/usr/bin/python3", *map(_quote, [sys.argv[0], *sys.argv[1:]])])
    result = subprocess.run(["unshare", "--net", "--", "/bin/sh", "-c", inner], env=env)
    sys.exit(result.returncode)


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def artifacts():
    folder = Path(os.environ.get("TESSARON_ARTIFACTS", Path(os.environ.get("TESSARON_BUILD", ".")) / "artifacts"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def build_dir():
    return Path(os.environ["TESSARON_BUILD"])


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class Home:
    """A fresh home for one program: HOME, XDG_CONFIG_HOME (the data folder's base and the autostart
    folder), XDG_DATA_HOME and XDG_RUNTIME_DIR (the single-instance guard)."""

    def __init__(self, name):
        # Short: the single-instance socket lives below it, and socket paths are limited to 107 bytes.
        self.root = Path(tempfile.mkdtemp(prefix="tg-"))
        self.config = self.root / "config"
        self.runtime = self.root / "runtime"
        for folder in (self.config, self.runtime, self.root / "data"):
            folder.mkdir(mode=0o700)

    def env(self, **extra):
        env = dict(os.environ, HOME=str(self.root), XDG_CONFIG_HOME=str(self.config),
                   XDG_DATA_HOME=str(self.root / "data"), XDG_RUNTIME_DIR=str(self.runtime))
        env.pop("SPDLOG_LEVEL", None)
        env.update(extra)
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """A started program; its standard output and error go to one file, read as it grows."""

    def __init__(self, argv, env, log_name):
        self.log_path = artifacts() / f"{log_name}.log"
        self.log_file = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=env.get("HOME"))

    def output(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, pattern, timeout=30):
        regex = re.compile(pattern)

        def found():
            match = regex.search(self.output())
            if match is None and self.proc.poll() is not None:
                raise AssertionError(f"program ended ({self.proc.returncode}) before {pattern!r}:\n{self.output()[-4000:]}")
            return match
        return wait_until(found, timeout, f"log {pattern!r}")

    def count(self, pattern):
        return len(re.findall(pattern, self.output()))

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()


class TrayHost:
    """tray_host.py on the session bus; must run before the program starts."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "tray_host.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        assert ready.get("ready"), ready

    def ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError(f"tray host: {answer['error']}")
        return answer

    def wait_item(self, timeout=20):
        return wait_until(lambda: self.ask(cmd="items")["items"], timeout, "a tray item")

    def read(self):
        return self.ask(cmd="read")

    def click(self, label):
        return self.ask(cmd="click", label=label)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class XfcePanel:
    """Debian's xfce4-panel, a real StatusNotifier host, on the session's bus and display. It may be
    started before or after the program, and stopped and started again (a panel restart)."""

    def __init__(self, root):
        self.root = Path(root)
        self.proc = None

    def start(self, timeout=30):
        env = dict(os.environ, HOME=str(self.root), XDG_CONFIG_HOME=str(self.root / "xfce-config"),
                   XDG_CACHE_HOME=str(self.root / "xfce-cache"))
        self.log = open(artifacts() / "xfce4-panel.log", "ab")
        self.proc = subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: bus_name_owned("org.kde.StatusNotifierWatcher"), timeout, "the panel's tray watcher")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            self.log.close()
            wait_until(lambda: not bus_name_owned("org.kde.StatusNotifierWatcher"), 10, "the panel's watcher to go")


def _bus():
    import dbus
    return dbus.SessionBus()


def bus_name_owned(name):
    import dbus
    bus = _bus()
    return bool(dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                               "org.freedesktop.DBus").NameHasOwner(name))


def sni_item(timeout=20):
    """What a tray host reads of the last item registered with the watcher on the bus, once there is one."""
    sys.path.insert(0, str(HERE))
    import tray_host
    host = tray_host.Host(_bus())
    wait_until(lambda: _quiet(host.items), timeout, "an item registered with the tray watcher")
    return host.read()


def sni_call(method, *args, interface="org.kde.StatusNotifierItem"):
    """Calls a method of the registered item (or, for the dbusmenu interface, of its menu) as a host
    does: Activate on a left click, Event "clicked" for a chosen entry."""
    sys.path.insert(0, str(HERE))
    import dbus
    import tray_host
    bus = _bus()
    item = tray_host.Host(bus).item()
    if interface == "com.canonical.dbusmenu":
        item = bus.get_object(item.bus_name, "/MenuBar", introspect=False)
    return getattr(dbus.Interface(item, interface), method)(*args)


def _quiet(function):
    try:
        return function()
    except Exception:  # the bus or the watcher may not answer yet
        return None


LINE_FORM = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: ")


def lines_not_in_log_form(text):
    """The lines of a program's output that are not one log event each (colour codes removed)."""
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [line for line in plain.split("\n")[:-1] if not LINE_FORM.match(line)]


def first_x_of_colour(path, y, rgb):
    """The leftmost x of row y of a screenshot that has exactly this colour, or None."""
    rows = subprocess.run(["convert", str(path), "-crop", f"10000x1+0+{y}", "+repage", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    for line in rows.splitlines():
        match = re.match(r"(\d+),0: \((\d+),(\d+),(\d+)", line)
        if match and tuple(int(v) for v in match.groups()[1:]) == tuple(rgb):
            return int(match.group(1))
    return None


def colours_in(path, x, y, width, height):
    """How many colours a region of a screenshot shows (one for a flat background)."""
    return int(subprocess.run(["/usr/bin/identify", "-format", "%k", f"{path}[{width}x{height}+{x}+{y}]"],
                              capture_output=True, text=True, check=True).stdout)


def icon_pixel(icon, x, y):
    """(alpha, red, green, blue) of one pixel of an IconPixmap entry (ARGB32, network byte order)."""
    offset = (y * icon["width"] + x) * 4
    return tuple(bytes.fromhex(icon["argb"][offset * 2:offset * 2 + 8]))


def xdotool(*args):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return result.stdout.split()


def find_window(title, timeout=30):
    """The id of the visible top-level window with exactly this title."""
    pattern = "^" + re.escape(title) + "$"
    return int(wait_until(lambda: xdotool("search", "--onlyvisible", "--name", pattern), timeout,
                          f"window {title!r}")[0])


def window_gone(wid):
    result = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
    return result.returncode != 0 or "IsUnMapped" in result.stdout


def window_geometry(wid):
    """(x, y, width, height) of the window's content and its WM_NORMAL_HINTS text."""
    info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True, check=True).stdout
    value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
    hints = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")), hints


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Sends the window the close message a window manager sends when the user closes it:
    a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. The window is not destroyed by this;
    the program decides."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "cannot open the display"
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event)) != 0
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def screenshot(name):
    path = artifacts() / f"{name}.png"
    subprocess.run(["import", "-window", "root", str(path)], check=True, capture_output=True)
    return path


def screenshot_painted(name, wid, timeout=30):
    """screenshot(name), taken once the window's area shows its content: a window that is mapped
    but not painted yet is one flat colour there."""
    (x, y, width, height), _ = window_geometry(wid)
    path = artifacts() / f"{name}.png"

    def painted():
        subprocess.run(["import", "-window", "root", str(path)], check=True, capture_output=True)
        colours = subprocess.run(["/usr/bin/identify", "-format", "%k", f"{path}[{width}x{height}+{x}+{y}]"],
                                 capture_output=True, text=True, check=True).stdout
        return int(colours) > 16

    wait_until(painted, timeout, f"window {wid} to be painted")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cdp:
    """The page of one window over the Chrome DevTools Protocol (a minimal WebSocket client)."""

    def __init__(self, port, label, timeout=30):
        def target():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as answer:
                    pages = [t for t in json.load(answer) if t.get("type") == "page" and t["url"].startswith("tessaron://")]
            except OSError:
                return None
            for page in pages:
                self._connect(page["webSocketDebuggerUrl"])
                try:
                    if self.evaluate("window.tessaron && window.tessaron.label") == label:
                        return page
                except AssertionError:
                    pass
                self.sock.close()
            return None
        self.next_id = 1
        self.target = wait_until(target, timeout, f"the page of window {label!r} on the debugging port")

    def _connect(self, url):
        match = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        self.sock = socket.create_connection((match.group(1), int(match.group(2))), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {match.group(3)} HTTP/1.1\r\nHost: {match.group(1)}:{match.group(2)}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("debugging port closed the connection")
            head += chunk
        self.buffer = head.split(b"\r\n\r\n", 1)[1]
        expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert b" 101 " in head.split(b"\r\n", 1)[0] and expected in head, head

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("debugging connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        length = len(payload)
        header = bytes([0x81])
        if length < 126:
            header += bytes([0x80 | length])
        elif length < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", length)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", length)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _receive(self):
        message = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            data = self._read(length)
            opcode = first & 0x0F
            if opcode == 8:
                raise OSError("debugging connection closed")
            if opcode in (0, 1, 2):
                message += data
                if first & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        call_id = self.next_id
        self.next_id += 1
        self._send(json.dumps({"id": call_id, "method": method, "params": params}))
        while True:
            message = self._receive()
            if message.get("id") == call_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]

    def evaluate(self, expression, await_promise=True):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=await_promise, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"page script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        self.sock.close()
