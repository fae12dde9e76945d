"""A private X display and the program's window, tray and page, as a user meets them (tests only).

Runs inside `dbus-run-session`, so the program's single-instance name and its tray item live on a
session bus of the test's own.
"""
import os
import shutil
import signal
import struct
import socket
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

from gi.repository import Gio, GLib
from Xlib import X, display as xdisplay, protocol

APP_ID = "tolvera.reforged.companion"
TITLE = "톨베라 리포지드"
TRAY_PATH = "/org/ayatana/NotificationItem/tolvera_reforged_companion"


def wait_until(what: str, check, timeout: float, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.x = xdisplay.Display(self.name)

    def close(self):
        self.x.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def windows(self):
        """Top-level windows titled like the program's, as (window, width, height, viewable)."""
        found = []
        net_name = self.x.intern_atom("_NET_WM_NAME")
        utf8 = self.x.intern_atom("UTF8_STRING")
        for w in self.x.screen().root.query_tree().children:
            try:
                prop = w.get_full_property(net_name, utf8)
                if not prop or prop.value.decode("utf-8", "replace") != TITLE:
                    continue
                g = w.get_geometry()
                viewable = w.get_attributes().map_state == X.IsViewable
                found.append((w, g.width, g.height, viewable))
            except Exception:
                continue
        return found

    def main_window(self):
        # The window of the page is the large one; GTK keeps small helper windows of the same title.
        big = [w for w in self.windows() if w[1] >= 780 and w[2] >= 600]
        return big[0] if big else None

    def viewable(self) -> bool:
        w = self.main_window()
        return bool(w and w[3])

    def close_window(self):
        """What a window manager does for the close button: WM_DELETE_WINDOW."""
        w = self.main_window()[0]
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event)
        self.x.flush()

    def grab(self):
        """The main window's pixels as (width, height, rows of RGB bytes)."""
        w, width, height, _ = self.main_window()
        data = w.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data
        rows = []
        for y in range(height):
            line = data[y * width * 4:(y + 1) * width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(rgb))
        return width, height, rows


def painted_fraction(shot, top: int, height: int) -> float:
    """Share of light pixels (text) in a band of a grabbed window. A window not yet drawn is black
    and the web view before the page paints shows only its dark background; neither has any."""
    width, _, rows = shot
    light = total = 0
    for row in rows[top:top + height]:
        for i in range(0, len(row), 3):
            total += 1
            if row[i] + row[i + 1] + row[i + 2] > 3 * 110:
                light += 1
    return light / max(total, 1)


def write_png(shot, path: Path):
    width, height, rows = shot
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


class Bus:
    def __init__(self):
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, dest, path, iface, method, args, reply_type=None):
        return self.conn.call_sync(dest, path, iface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def has_owner(self, name: str) -> bool:
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]

    def tray_property(self, name: str):
        return self.call(APP_ID, TRAY_PATH, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def tray_menu(self):
        """The tray menu's entries in order, as (id, label or None for a separator)."""
        menu = self.tray_property("Menu")
        _, layout = self.call(APP_ID, menu, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            item_id, props, _ = child
            if props.get("visible", True) is False:
                continue
            entries.append((item_id, None if props.get("type") == "separator" else props.get("label")))
        return menu, entries

    def click_tray_item(self, label: str):
        menu, entries = self.tray_menu()
        item = next(i for i, text in entries if text == label)
        self.call(APP_ID, menu, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("s", ""), 0)), None)


WATCH_SWITCH = "--watch-companion"


def processes_of(exe: str, home: Path):
    """(pid, command line) of each live process of the program `exe` whose home is `home`: the
    companion, its watcher, and a companion the watcher started, which is no child of the test's."""
    found = []
    program = os.path.realpath(exe)
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") != program:
                continue
            if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                continue
            env = (entry / "environ").read_bytes().split(b"\0")
            if f"HOME={home}".encode() not in env:
                continue
            cmdline = [a.decode("utf-8", "replace") for a in (entry / "cmdline").read_bytes().split(b"\0") if a]
        except OSError:
            continue
        found.append((int(entry.name), cmdline))
    return found


class Program:
    """The program started with a private home folder, so its bridge folder is the test's. With a
    log, its output goes there (whatever the watcher starts after it writes there too)."""

    def __init__(self, exe: str, home: Path, display: str, args=(), inspector_port=None, log=None):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
        env.update(HOME=str(home), DISPLAY=display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   XDG_CACHE_HOME=str(home / ".cache"), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_DATA_HOME=str(home / ".local/share"))
        env.pop("WEBKIT_INSPECTOR_HTTP_SERVER", None)
        if inspector_port:
            env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{inspector_port}"
        self.exe, self.home = exe, home
        out = open(log, "ab") if log else subprocess.PIPE
        self.proc = subprocess.Popen([exe, *args], env=env, stdout=out, stderr=out)
        if log:
            out.close()

    def wait(self, timeout: float):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the program did not end within {timeout:.0f} s")
        text = lambda b: b.decode("utf-8", "replace") if b is not None else ""  # noqa: E731
        return self.proc.returncode, text(out), text(err)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)

    def kill(self):
        """Ends the program for good: its watcher first, which would otherwise start it again."""
        for pid, cmdline in processes_of(self.exe, self.home):
            if WATCH_SWITCH in cmdline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.alive():
            self.proc.kill()
            self.proc.communicate(timeout=10)


class TempHome:
    def __init__(self):
        self.path = Path(tempfile.mkdtemp(prefix="tolvera-smoke-"))
        (self.path / "home").mkdir()

    @property
    def home(self) -> Path:
        return self.path / "home"

    def bridge_folder(self) -> Path:
        return self.home / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)
