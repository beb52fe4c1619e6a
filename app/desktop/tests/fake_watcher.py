#!/usr/bin/python3
"""A stand-in for a panel's org.kde.StatusNotifierWatcher on the session bus.

Prints "WATCHER READY" once it owns the name, then one line
"REGISTERED <sender> <argument>" per RegisterStatusNotifierItem call.
Like a panel, it then reads the item's menu straight away and prints
"MENU <label>|<label>..." or "MENU ERROR <D-Bus error name>".
Runs until killed. Needs python3-dbus and python3-gi (/usr/bin/python3).
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    def read_menu(self, sender):
        def failed(e):
            print("MENU ERROR %s" % e.get_dbus_name(), flush=True)

        def got_layout(revision, layout):
            labels = [str(child[1].get("label", "")) for child in layout[2]]
            print("MENU %s" % "|".join(labels), flush=True)

        def got_path(path):
            self.bus.get_object(sender, path, introspect=False).GetLayout(
                0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu",
                reply_handler=got_layout, error_handler=failed)

        self.bus.get_object(sender, "/StatusNotifierItem", introspect=False).Get(
            "org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE,
            reply_handler=got_path, error_handler=failed)
        return False

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(sender + "/StatusNotifierItem" if service.startswith(":") else service)
        print("REGISTERED %s %s" % (sender, service), flush=True)
        self.StatusNotifierItemRegistered(service)
        GLib.idle_add(self.read_menu, sender)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    watcher = Watcher(bus)
    print("WATCHER READY", flush=True)
    GLib.MainLoop().run()
    del name, watcher


if __name__ == "__main__":
    sys.exit(main())
