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
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import (APP_ID, Bus, Program, TempHome, Xvfb, free_port, painted_fraction, wait_until, write_png)  # noqa: E402
from page_remote import InspectorError, Page  # noqa: E402

STATE_KEYS = {
    "games", "version", "user", "message", "loginPending", "update", "updateChecked", "updatePending",
    "updatePhase", "updateVersion", "updateDownloaded", "updateTotal", "processes", "processError",
    "mapPath", "mapHash", "mapStatus", "release", "slots", "slotCount", "bridgeStatus", "fileBridgeFolders",
    "ardenixFolders",
}
ANSWER_FILES = ["123456789-0.pld", "123456789-39.pld", "123456789-7.tmp", "request.pld", "request.processing"]
# The service origin of the default build, where 60-shell-smoke.sh starts the dev service.
DEV_SERVICE = "http://127.0.0.1:47831"
DIALOG_OPEN = "document.querySelector('dialog').open"
DIALOG_TITLE = "document.querySelector('#update-title').textContent"


def call(page: Page, op: str):
    return page.evaluate(f"window.webkit.messageHandlers.tolvera.postMessage({{op: {json.dumps(op)}}})")


def dev_service(path: str, body: dict) -> int:
    request = urllib.request.Request(DEV_SERVICE + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return 0  # nothing listening


def page_processes(pid: int, comm: str = "WebKitWebProces") -> list[int]:
    """The program's child processes of a kind: its page ("WebKitWebProces") or its network side."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().strip() == comm:
                if int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry.name))
        except (OSError, ValueError):
            continue
    return found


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
                assert json.loads(call(page, "Snapshot"))["version"] == "0.1.11"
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
                return page_processes(first.proc.pid)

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

            def tray_then_quit_launch():
                # Started at sign-in: the instance name is taken and the window never shows. A
                # quit launch ends that copy; with nothing running it ends at once, taking nothing.
                p = Program(self.exe, self.tmp.home, self.x.name, args=["--tray"])
                wait_until("the instance name", lambda: self.bus.has_owner(APP_ID) or not p.alive(), 30)
                assert p.alive(), f"a --tray start ended: {p.wait(5)}"
                time.sleep(2)
                assert not self.x.viewable(), "a --tray start showed its window"
                code, _, err = Program(self.exe, self.tmp.home, self.x.name, args=["--quit"]).wait(20)
                assert code == 0, f"the quit launch ended with {code}: {err}"
                code, _, err = p.wait(20)
                assert code == 0, f"the copy in the tray ended with {code}: {err}"
                alone = Program(self.exe, self.tmp.home, self.x.name, args=["--quit"])
                code, _, err = alone.wait(20)
                assert code == 0, f"a quit launch with nothing running ended with {code}: {err}"
                assert not self.x.windows(), "a quit launch opened a window"

            self.check("--tray starts without a window; --quit ends the running copy", tray_then_quit_launch)

            self.check("a page released while hidden comes back as the user left it", self.page_kept_across_release)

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

    def hide_until_released(self, p: Program):
        """Closes the window and waits until its page and the page's network side have ended."""
        self.x.close_window()
        wait_until("the window to hide", lambda: not self.x.viewable(), 10)
        wait_until("the page to be released", lambda: not page_processes(p.proc.pid)
                   and not page_processes(p.proc.pid, "WebKitNetworkPr"), 30, interval=0.2)
        assert p.alive()

    def page_kept_across_release(self):
        port = free_port()
        p = self.start(inspector_port=port)
        page = None
        try:
            page = Page(port)
            # The start-up check ends up to date: its dialog opens, and the user closes it.
            wait_until("the start-up check's dialog", lambda: page.value(DIALOG_OPEN) is True, 30)
            assert page.value(DIALOG_TITLE) == "최신 버전을 사용하고 있어요"
            page.value("[...document.querySelectorAll('dialog button')].find(b => b.textContent === '확인').click()")
            wait_until("the dialog to close", lambda: page.value(DIALOG_OPEN) is False, 5)
            strip = page.value("document.querySelector('.strip strong').textContent")
            page.close()

            self.hide_until_released(p)
            self.bus.click_tray_item("톨베라 열기")
            wait_until("the window to come back", self.x.viewable, 10)
            page = Page(port)
            assert page.value(DIALOG_OPEN) is False, "the dismissed dialog came back"
            assert page.value("document.querySelector('.strip strong').textContent") == strip
            assert json.loads(call(page, "Snapshot"))["updatePhase"] == "latest"
            page.close()

            # An update that starts while the page is released: the tray's check shows the window,
            # and the page comes up with the dialog. The download hangs, so the update stays in
            # progress (and never installs).
            if dev_service("/__dev/reset", {}) != 204:
                print("    (no dev service at the build's origin: the update part is not checked)")
                return
            release = self.tmp.path / "release.bin"
            release.write_bytes(os.urandom(4096))
            assert dev_service("/__dev/release", {"platform": "linux", "version": "0.1.12", "path": str(release)}) == 204
            assert dev_service("/__dev/script", {"method": "GET", "path": "/v1/companion/releases/TolveraReforgedCompanion-0.1.12-linux-amd64",
                                                 "status": 503, "delay_ms": 120000, "times": 1}) == 204
            self.hide_until_released(p)
            self.bus.click_tray_item("업데이트 확인")
            wait_until("the window to come back for the update", self.x.viewable, 10)
            page = Page(port)
            wait_until("the download's dialog", lambda: page.value(DIALOG_OPEN) is True
                       and page.value(DIALOG_TITLE) == "업데이트를 다운로드합니다", 30)
            page.close()

            # Hidden in the middle of the download: a second launch brings the page back with the
            # dialog, drawn from the state the shell hands the new page before it reads any.
            self.hide_until_released(p)
            code, _, err = Program(self.exe, self.tmp.home, self.x.name).wait(20)
            assert code == 0, f"second launch ended with {code}: {err}"
            wait_until("the window to come back", self.x.viewable, 10)
            page = Page(port)
            assert page.value(DIALOG_OPEN) is True, "the update in progress lost its dialog"
            assert page.value(DIALOG_TITLE) == "업데이트를 다운로드합니다"
            assert page.value("JSON.parse(window.tolveraKept.state).updatePhase") == "downloading"
        finally:
            if page:
                try:
                    page.close()
                except Exception:
                    pass
            dev_service("/__dev/reset", {})
            p.terminate()
            p.wait(20)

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
