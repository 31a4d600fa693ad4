#!/usr/bin/python3
"""A stand-in tray host on the session bus: a StatusNotifierWatcher with one registered host.

It reads what a tray shows (an item's tooltip, icon and menu) and activates menu entries as a user
would, driven by one JSON command per line on standard input, each answered by one JSON line on
standard output:

  {"cmd": "items"}                  -> {"items": ["<service><path>", ...]}
  {"cmd": "read"}                   -> {"tooltip": ..., "icons": [{"width", "height", "argb": hex}],
                                        "menu": [{"id", "label", "enabled", "type"}]}
  {"cmd": "click", "label": "Quit"} -> {"clicked": id}   (the dbusmenu "clicked" event)
  {"cmd": "click", "id": 3}         -> {"clicked": 3}

The first line written is {"ready": true}, once the watcher's name is owned.

The watcher runs in a child process of its own (`tray_host.py --watcher`), as in a desktop session
the watcher and the host are separate: the host's calls to an item wait for the item's answer, and
an item may meanwhile call the watcher (Qt introspects it from a second connection), which must be
answered or both sides wait for the bus's timeout. The host reads the registered items from the
watcher's property, as a real host does.
"""

import json
import os
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"

# Qt reads the watcher's properties through introspection, so they must be declared here.
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []  # (bus name, object path)
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if not new:
            gone = [item for item in self.items if item[0] == name]
            for item in gone:
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item[0] + item[1])

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A service name or an object path of the sender.
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        if item not in self.items:
            self.items.append(item)
            self.StatusNotifierItemRegistered(item[0] + item[1])

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass


def plain(value):
    """dbus values as plain Python values."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


def menu_entries(layout):
    """The menu's entries in order from a GetLayout answer (id, properties, children)."""
    entries = []
    for child in layout[2]:
        entry_id, props, _ = child
        props = plain(props)
        entries.append({
            "id": int(entry_id),
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
        })
    return entries


class Host:
    def __init__(self, bus):
        self.bus = bus

    def items(self):
        watcher = self.bus.get_object(WATCHER, WATCHER_PATH, introspect=False)
        names = dbus.Interface(watcher, PROPERTIES).Get(WATCHER, "RegisteredStatusNotifierItems")
        return [str(name) for name in names]

    def item(self):
        items = self.items()
        if not items:
            raise RuntimeError("no item registered")
        name, _, path = items[-1].partition("/")
        return self.bus.get_object(name, "/" + path, introspect=False)

    def read(self):
        item = self.item()
        props = dbus.Interface(item, PROPERTIES)
        everything = props.GetAll("org.kde.StatusNotifierItem")
        tooltip = plain(everything.get("ToolTip", ("", [], "", "")))
        icons = [{"width": int(w), "height": int(h), "argb": bytes(bytearray(data)).hex()}
                 for w, h, data in everything.get("IconPixmap", [])]
        menu_path = str(everything.get("Menu", "/MenuBar"))
        menu = dbus.Interface(self.bus.get_object(item.bus_name, menu_path, introspect=False), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        return {
            "tooltip": tooltip[2] if len(tooltip) > 2 else "",
            "tooltip_body": tooltip[3] if len(tooltip) > 3 else "",
            "title": plain(everything.get("Title", "")),
            "status": plain(everything.get("Status", "")),
            "icons": icons,
            "menu": menu_entries(layout),
            "menu_path": menu_path,
        }

    def click(self, command):
        state = self.read()
        if "id" in command:
            entry_id = int(command["id"])
        else:
            matches = [e["id"] for e in state["menu"] if e["label"] == command["label"]]
            if not matches:
                raise RuntimeError(f"no menu entry {command['label']!r} in {state['menu']}")
            entry_id = matches[0]
        menu = dbus.Interface(self.bus.get_object(self.item().bus_name, state["menu_path"], introspect=False),
                              "com.canonical.dbusmenu")
        # What a tray host sends when the user opens the menu and picks an entry.
        menu.AboutToShow(dbus.Int32(0))
        menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
        return {"clicked": entry_id}


def run_watcher():
    """The watcher's own process: owns the watcher's name and answers until its input closes."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher_name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        if not sys.stdin.readline():
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    sys.stdout.write(json.dumps({"ready": True, "name": watcher_name.get_name()}) + "\n")
    sys.stdout.flush()
    loop.run()
    del watcher


def main():
    watcher = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--watcher"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(watcher.stdout.readline())
    assert ready.get("ready"), ready
    bus = dbus.SessionBus()
    host_name = dbus.service.BusName(f"org.kde.StatusNotifierHost-{os.getpid()}", bus, do_not_queue=True)
    host = Host(bus)

    def answer(message):
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

    answer({"ready": True, "names": [ready["name"], host_name.get_name()]})
    for line in sys.stdin:
        try:
            command = json.loads(line)
            if command["cmd"] == "items":
                answer({"items": host.items()})
            elif command["cmd"] == "read":
                answer(host.read())
            elif command["cmd"] == "click":
                answer(host.click(command))
            else:
                answer({"error": f"unknown command {command['cmd']}"})
        except Exception as error:  # every failure goes back to the test as text
            answer({"error": f"{type(error).__name__}: {error}"})
    watcher.stdin.close()
    watcher.wait(5)


if __name__ == "__main__":
    if sys.argv[1:] == ["--watcher"]:
        run_watcher()
    else:
        main()
