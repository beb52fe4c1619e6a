#!/usr/bin/python3
"""A stand-in desktop notification daemon for the notifier's tests.

Owns org.freedesktop.Notifications on the session bus and appends one JSON
line per Notify call to LOG_FILE (every argument, so the tests can check
what was sent). With --hang it records the call but never answers, as a
daemon that has stopped responding. Prints "ready" once the name is owned,
and ends when its standard input closes or on SIGTERM.

Usage: fake_notification_daemon.py LOG_FILE [--hang]

Needs python3-dbus and python3-gi (the system interpreter, /usr/bin/python3).
"""

import json
import os
import signal
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Daemon(dbus.service.Object):
    def __init__(self, bus, log_path, hang):
        super().__init__(bus, PATH)
        self.log_path = log_path
        self.hang = hang
        self.lock = threading.Lock()
        self.next_id = 0
        self.pending = []  # unanswered calls, kept so they stay unanswered

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
                f.flush()
                os.fsync(f.fileno())

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        self.record({
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": sorted(str(k) for k in hints.keys()),
            "expire_timeout": int(expire_timeout),
        })
        if self.hang:
            self.pending.append((reply, error))
            return
        self.next_id += 1
        reply(dbus.UInt32(self.next_id))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["kelvro-test-notifications", "kelvro", "1", "1.2"]

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    if len(sys.argv) < 2 or sys.argv[2:] not in ([], ["--hang"]):
        sys.stderr.write("usage: fake_notification_daemon.py LOG_FILE [--hang]\n")
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if owned != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.stderr.write("the notification service name is taken\n")
        return 1
    daemon = Daemon(bus, sys.argv[1], "--hang" in sys.argv[2:])
    loop = GLib.MainLoop()

    def end_on_eof(*_):
        data = os.read(0, 4096)
        if not data:
            loop.quit()
            return False
        return True

    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, end_on_eof)
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del daemon
    return 0


if __name__ == "__main__":
    sys.exit(main())
