#!/usr/bin/python3
"""The desktop program end to end under Xvfb: window and page, binding, tray, single instance,
closing, quitting, probe mode. Run inside `dbus-run-session` (scripts/test.d/60-shell-smoke.sh).

usage: shell_smoke.py PROGRAM OUTPUT_FOLDER
"""
import http.server
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import (APP_ID, Bus, Program, TempHome, Xvfb, free_port, painted_fraction, wait_until, write_png)  # noqa: E402
from page_remote import InspectorError, Page  # noqa: E402

STATE_KEYS = {
    "games", "version", "user", "message", "loginPending", "update", "updateChecked", "updatePending",
    "updatePhase", "updateVersion", "updateDownloaded", "updateTotal", "processes", "processError",
    "mapPath", "mapHash", "mapStatus", "release", "slots", "slotCount", "bridgeStatus",
}
ANSWER_FILES = ["123456789-0.pld", "123456789-39.pld", "123456789-7.tmp", "request.pld", "request.processing"]


def call(page: Page, op: str):
    return page.evaluate(f"window.webkit.messageHandlers.tolvera.postMessage({{op: {json.dumps(op)}}})")


def program_has(exe: str, marker: bytes) -> bool:
    return marker in Path(exe).read_bytes()


def defines_symbol(exe: str, name: str) -> bool:
    out = subprocess.run(["nm", "-C", "--defined-only", exe], capture_output=True, text=True, timeout=60).stdout
    return name in out


class LoopbackServer:
    """Counts every request, so a test can show that the page reached nothing outside itself."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<p>outside</p>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Smoke:
    def __init__(self, exe: str, out: Path):
        self.exe = exe
        self.out = out
        self.failures = []
        self.x = Xvfb()
        self.bus = Bus()
        self.tmp = TempHome()

    def check(self, name, fn):
        print(f"--- {name}", flush=True)
        try:
            fn()
            print("    ok", flush=True)
        except Exception as e:  # every case reports, then the next one runs
            self.failures.append(name)
            print(f"    FAILED: {type(e).__name__}: {e}", flush=True)

    def start(self, **kw) -> Program:
        p = Program(self.exe, self.tmp.home, self.x.name, **kw)
        wait_until("the window", lambda: self.x.viewable() or not p.alive(), 30)
        if not p.alive():
            code, out, err = p.wait(5)
            raise AssertionError(f"the program ended at start with {code}: {err.strip()[-400:]}")
        return p

    def place_bridge_files(self):
        folder = self.tmp.bridge_folder()
        folder.mkdir(parents=True, exist_ok=True)
        for name in ANSWER_FILES + ["keep.txt"]:
            (folder / name).write_text("x")

    def check_bridge_cleaned(self):
        if not defines_symbol(self.exe, "cleanupBridgeFiles"):
            print("    (this build has no bridge clean-up yet: the folder is not checked)")
            return
        left = sorted(p.name for p in self.tmp.bridge_folder().iterdir())
        assert left == ["keep.txt"], f"bridge folder after quitting: {left}"

    def run(self):
        port = free_port()
        outside = LoopbackServer()
        first = None
        page = None
        try:
            first = self.start(inspector_port=port)

            def window_and_page():
                _, width, height, viewable = self.x.main_window()
                assert (width, height) == (1060, 780), f"window is {width}x{height}"
                # The page shows its text (the update dialog may stand over the title at start, as the
                # start-up check opens it); the picture checked is the one kept.
                shots = []

                def painted():
                    shots[:] = [self.x.grab()]
                    # Any text at all: the dialog's text alone lights about 0.5 % of the window,
                    # an unpainted page none.
                    return painted_fraction(shots[0], 0, 780) > 0.001

                try:
                    wait_until("the page to paint its title", painted, 30, interval=0.5)
                finally:
                    if shots:
                        write_png(shots[0], self.out / "window.png")

            self.check("the window shows the page", window_and_page)

            page = Page(port)

            def snapshot():
                text = call(page, "Snapshot")
                assert isinstance(text, str), f"Snapshot answered {text!r}, not the record's JSON text"
                state = json.loads(text)
                assert set(state) == STATE_KEYS, f"keys: {sorted(set(state) ^ STATE_KEYS)}"
                assert state["version"] == "0.1.11"
                assert state["user"] is None and state["release"] is None
                for key in ("games", "processes", "slots"):
                    assert state[key] == [], f"{key} = {state[key]!r}"

            self.check("Snapshot answers the state", snapshot)

            def errors_answer():
                got = page.evaluate("window.webkit.messageHandlers.tolvera.postMessage({op: 'Nope'})"
                                    ".then(v => JSON.stringify(v), e => 'rejected: ' + e.name)")
                assert got == '{"error":"unknown operation"}', got

            self.check("an operation's error answers {error} with its text", errors_answer)

            def stays_on_page():
                page.evaluate(f"""(() => {{
                    const img = new Image(); img.src = '{outside.url}/image.png'; document.body.append(img);
                    const s = document.createElement('script'); s.src = '{outside.url}/script.js'; document.head.append(s);
                    fetch('{outside.url}/fetch').catch(() => {{}});
                    window.open('{outside.url}/popup');
                    setTimeout(() => {{ location.href = '{outside.url}/away'; }}, 0);
                    return true; }})()""")
                time.sleep(1.5)
                assert page.evaluate("location.href") == "tolvera://app/"
                assert outside.hits == [], f"the page reached {outside.hits}"
                assert page.evaluate(
                    "new Promise(r => { const s = document.createElement('script'); s.src = '/assets/missing.js';"
                    " s.onload = () => r('loaded'); s.onerror = () => r('error'); document.head.append(s); })") == "error"

            self.check("the page loads nothing from outside and cannot navigate away", stays_on_page)

            def tray():
                assert self.bus.tray_property("Title") == "톨베라 리포지드"
                icon = self.bus.tray_property("IconName")
                folder = Path(self.bus.tray_property("IconThemePath"))
                assert (folder / "hicolor" / "48x48" / "apps" / f"{icon}.png").is_file(), f"no {icon} in {folder}"
                _, entries = self.bus.tray_menu()
                assert [t for _, t in entries] == ["톨베라 열기", "업데이트 확인", None, "완전히 종료"], entries

            self.check("the tray icon and its menu", tray)

            def closing_hides():
                self.x.close_window()
                wait_until("the window to hide", lambda: not self.x.viewable(), 10)
                assert first.alive()
                assert call(page, "Snapshot")["version"] == "0.1.11"
                self.bus.click_tray_item("톨베라 열기")
                wait_until("the window to come back", self.x.viewable, 10)
                self.x.close_window()
                wait_until("the window to hide", lambda: not self.x.viewable(), 10)
                self.bus.click_tray_item("업데이트 확인")
                wait_until("the window to come back for the update check", self.x.viewable, 10)

            self.check("closing hides; the tray brings the window back", closing_hides)

            def second_launch():
                self.x.close_window()
                wait_until("the window to hide", lambda: not self.x.viewable(), 10)
                second = Program(self.exe, self.tmp.home, self.x.name)
                code, _, err = second.wait(20)
                assert code == 0, f"second launch ended with {code}: {err}"
                wait_until("the first copy's window", self.x.viewable, 10)
                assert len([w for w in self.x.windows() if w[1] >= 780]) == 1
                assert first.alive()

            self.check("a second launch hands over and exits 0", second_launch)

            def web_processes():
                found = []
                for entry in Path("/proc").iterdir():
                    try:
                        if entry.name.isdigit() and (entry / "comm").read_text().strip() == "WebKitWebProces":
                            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                            if parent == first.proc.pid:
                                found.append(int(entry.name))
                    except (OSError, ValueError):
                        continue
                return found

            def crashed_page():
                # A crashed page comes back three times within a minute; then the program stops
                # reloading a page that keeps failing, and keeps running. Each new page process is
                # given time to finish starting: WebKit aborts the whole program when one dies
                # while it is still being launched.
                for _ in range(3):
                    (old,) = web_processes()
                    os.kill(old, 9)
                    wait_until("a new page process", lambda: web_processes() not in ([], [old]), 20)
                    time.sleep(3)
                (last,) = web_processes()
                os.kill(last, 9)
                time.sleep(3)
                assert web_processes() == [], "the page was reloaded a fourth time"
                assert first.alive()

            self.check("a crashed page is reloaded, but not in a loop", crashed_page)

            def quit_from_tray():
                self.place_bridge_files()
                try:
                    page.close()
                except OSError:
                    pass  # its page process is gone since the crash check
                self.bus.click_tray_item("완전히 종료")
                code, _, err = first.wait(20)
                assert code == 0, f"ended with {code}: {err}"
                wait_until("the instance name to be released", lambda: not self.bus.has_owner(APP_ID), 10)
                self.check_bridge_cleaned()

            self.check("완전히 종료 quits and runs stop", quit_from_tray)

            def sigterm():
                p = self.start()
                self.place_bridge_files()
                p.terminate()
                code, _, err = p.wait(20)
                assert code == 0, f"ended with {code}: {err}"
                self.check_bridge_cleaned()

            self.check("SIGTERM quits like 완전히 종료", sigterm)

            def probe_mode():
                if not program_has(self.exe, b"--probe-game-maps"):
                    print("    (this build has no probe mode yet: not checked)")
                    return
                p = Program(self.exe, self.tmp.home, self.x.name, args=["--probe-game-maps", str(os.getpid())])
                owned = False
                deadline = time.monotonic() + 10
                while p.alive() and time.monotonic() < deadline:
                    owned = owned or self.bus.has_owner(APP_ID) or bool(self.x.windows())
                    time.sleep(0.05)
                code, out, err = p.wait(5)
                assert not owned, "the probe took the instance name or opened a window"
                assert code in (0, 2, 3, 4), f"probe ended with {code}: {err}"

            self.check("--probe-game-maps opens no window and takes no instance lock", probe_mode)
        finally:
            if page:
                try:
                    page.close()
                except Exception:
                    pass
            if first:
                first.kill()
            outside.close()

    def close(self):
        self.x.close()
        self.tmp.close()


def main():
    exe, out = sys.argv[1], Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    smoke = Smoke(exe, out)
    try:
        smoke.run()
    finally:
        smoke.close()
    if smoke.failures:
        print(f"FAILED: {', '.join(smoke.failures)}")
        sys.exit(1)
    print("all shell smoke checks passed")


if __name__ == "__main__":
    main()
