#!/usr/bin/python3
"""The desktop program brought back after an unexpected end, and left ended after an end on
purpose, under Xvfb: run inside `dbus-run-session` (scripts/test.d/60-shell-smoke.sh).

Each case starts the program in a home of its own, waits until its file bridge answers a PING,
ends it one way, and checks what follows: a new companion that answers a PING, or nothing once its
watcher has ended. After the third unexpected end within ten minutes nothing is started again, and
the next start tells the player.

usage: crash_restart.py PROGRAM [WORDS]  (WORDS: only the cases whose name holds them)
"""
import json
import os
import shutil
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import WATCH_SWITCH, Bus, Program, TempHome, Xvfb, free_port, processes_of, wait_until  # noqa: E402
from page_remote import Page  # noqa: E402
from shell_smoke import dev_service  # noqa: E402

STOPPED_REPEATEDLY = "보조 프로그램이 짧은 시간에 여러 번 비정상 종료되어 다시 시작하지 않았습니다."
QUIT_ITEM = "완전히 종료"
UPDATE_HELPER = "--tolvera-update-helper"


def preload(line: str) -> str:
    return ("function PreloadFiles takes nothing returns nothing\n\n\tcall PreloadStart()\n\tcall Preload( \"\n"
            + line + "\n\" )\n\tcall PreloadEnd( 0.0 )\n\nendfunction\n\n")


class Case:
    def __init__(self, exe: str, name: str):
        # A display of its own: no window of an earlier case is in view.
        self.exe, self.x, self.name = exe, Xvfb(), name
        self.tmp = TempHome()
        self.log = self.tmp.path / "program.log"
        self.bridge = self.tmp.bridge_folder()
        self.bridge.mkdir(parents=True)
        self.crashes = self.tmp.home / ".cache" / "tolvera-reforged-companion" / "crashes"
        self.next_id = 100000001
        self.first = None

    def start(self, args=(), inspector_port=None) -> Program:
        self.first = Program(self.exe, self.tmp.home, self.x.name, args=args, inspector_port=inspector_port,
                             log=self.log)
        return self.first

    def roles(self):
        companions, watchers = [], []
        for pid, cmdline in processes_of(self.exe, self.tmp.home):
            (watchers if WATCH_SWITCH in cmdline else companions).append((pid, cmdline))
        return companions, watchers

    def watched_companion(self, not_pid=None):
        """The one companion and its one watcher, once both run (a companion other than `not_pid`)."""
        def found():
            companions, watchers = self.roles()
            if len(companions) == 1 and len(watchers) == 1 and companions[0][0] != not_pid:
                return companions[0]
            return None
        return wait_until(f"a watched companion ({self.name})", found, 60)

    def ping(self, timeout: float = 60) -> float:
        """Places a PING as the game writes it until one is answered; the seconds it took. A new
        companion's bridge clears what was left in its folder as it starts, so like the map this
        writes its request again (with a new number) until it is answered."""
        started = time.monotonic()
        asked = []

        def answered():
            if not asked or time.monotonic() - asked[-1][1] > 0.5:
                rid = str(self.next_id)
                self.next_id += 1
                temp = self.bridge / "game-writing.txt"
                temp.write_text(preload(f"//TAO3|{rid}|PING"))
                os.rename(temp, self.bridge / "request.pld")
                asked.append((rid, time.monotonic()))
            for rid, _ in asked:
                answer = self.bridge / f"{rid}-0.pld"
                try:
                    if f"|{rid}|" in answer.read_text():
                        return True
                except OSError:
                    pass
            return False

        wait_until("an answer to a PING", answered, timeout, interval=0.02)
        return time.monotonic() - started

    def gone(self, pid: int):
        wait_until(f"process {pid} to end", lambda: pid not in [p for p, _ in processes_of(self.exe, self.tmp.home)], 30,
                   interval=0.01)

    def ended(self):
        """Waits until the watcher has done what it does after the end; the companions then left."""
        wait_until("the watcher to end", lambda: not self.roles()[1], 60)
        return self.roles()[0]

    def records(self):
        if not self.crashes.is_dir():
            return []
        return [json.loads(p.read_text()) for p in sorted(self.crashes.glob("crash-*.json"))]

    def close(self):
        for pid, cmdline in processes_of(self.exe, self.tmp.home):
            if WATCH_SWITCH in cmdline:
                os.kill(pid, signal.SIGKILL)
        for pid, _ in processes_of(self.exe, self.tmp.home):
            os.kill(pid, signal.SIGKILL)
        if self.first:
            self.first.kill()
        self.x.close()
        self.tmp.close()

    def output(self) -> str:
        try:
            return self.log.read_text(errors="replace")[-3000:]
        except OSError:
            return ""


def brought_back(case: Case, sig: int, cause: str, hide_first: bool = False):
    case.start()
    pid, _ = case.watched_companion()
    case.ping()
    if hide_first:
        wait_until("the window", case.x.viewable, 30)
        case.x.close_window()
        wait_until("the window to hide", lambda: not case.x.viewable(), 30)
    os.kill(pid, sig)
    started = time.monotonic()
    # The map's next request, written once the old companion is gone (one it took as it died is
    # the map's to send again): answered by the new companion.
    case.gone(pid)
    case.ping()
    answered = time.monotonic() - started
    _, cmdline = case.watched_companion(not_pid=pid)
    print(f"    measure: end ({signal.Signals(sig).name}) to first answered request: {answered:.2f} s", flush=True)
    assert ("--tray" in cmdline) == hide_first, f"brought back as {cmdline}, the window was {'hidden' if hide_first else 'shown'}"
    if hide_first:
        assert not case.x.viewable(), "brought back from the tray with its window shown"
    else:
        wait_until("the window shown again", case.x.viewable, 30)
    records = case.records()
    assert [r["cause"] for r in records] == [cause], records
    assert records[0]["version"] and not records[0]["gave_up"], records


def left_ended(case: Case, how: str):
    p = case.start(args=["--tray"] if how == "--quit" else [])
    pid, _ = case.watched_companion()
    case.ping()
    if how == "tray":
        Bus().click_tray_item(QUIT_ITEM)
    elif how == "--quit":
        quitter = Program(case.exe, case.tmp.home, case.x.name, args=["--quit"], log=case.log)
        code, _, _ = quitter.wait(60)
        assert code == 0, f"--quit ended with {code}"
    elif how == "SIGTERM":
        os.kill(pid, signal.SIGTERM)
    code, _, _ = p.wait(60)
    assert code == 0, f"the companion ended with {code}"
    left = case.ended()
    assert not left, f"started again after an end on purpose: {left}"
    assert case.records() == [], case.records()


def watcher_gone(case: Case):
    """A watcher the player ended leaves the companion as it was: what it tells a watcher that is
    gone (the window hidden, the quit) is lost, and nothing else happens."""
    p = case.start()
    pid, _ = case.watched_companion()
    watcher = case.roles()[1][0][0]
    os.kill(watcher, signal.SIGKILL)
    case.gone(watcher)
    wait_until("the window", case.x.viewable, 30)
    case.x.close_window()
    wait_until("the window to hide", lambda: not case.x.viewable(), 30)
    case.ping()
    assert p.alive(), "the companion ended with its watcher"
    Bus().click_tray_item(QUIT_ITEM)
    code, _, _ = p.wait(60)
    assert code == 0, f"the companion ended with {code}"


def update_restart(case: Case):
    """The update's own restart: the updater's helper starts the new version, and the watcher of the
    old one starts nothing. The program runs from a copy, which the update replaces."""
    if dev_service("/__dev/reset", {}) != 204:
        print("    (no dev service at the build's origin: not checked)")
        return
    app = case.tmp.path / "app"
    app.mkdir()
    case.exe = str(app / Path(case.exe).name)
    shutil.copy2(sys.argv[1], case.exe)
    release = case.tmp.path / "release.bin"
    shutil.copy2(sys.argv[1], release)
    try:
        assert dev_service("/__dev/release", {"platform": "linux", "version": "999.0.0", "path": str(release)}) == 204
        case.start()
        pid, _ = case.watched_companion()
        old_watcher = case.roles()[1][0][0]
        # The helper runs once the release is staged; from then on the check must find nothing.
        wait_until("the updater's helper", lambda: any(UPDATE_HELPER in c for _, c in case.roles()[0]), 120,
                   interval=0.01)
    finally:
        # The new version finds itself up to date.
        dev_service("/__dev/reset", {})
    case.gone(pid)
    case.gone(old_watcher)
    case.watched_companion(not_pid=pid)
    companions, watchers = case.roles()
    assert len(companions) == 1 and len(watchers) == 1, (companions, watchers)
    assert case.records() == [], f"the update's restart was taken for an unexpected end: {case.records()}"
    # The new version serves the map as the old one did.
    case.ping()


def budget(case: Case):
    case.start()
    pid, _ = case.watched_companion()
    for n in (1, 2, 3):
        case.ping()
        os.kill(pid, signal.SIGKILL)
        case.gone(pid)
        if n < 3:
            pid, _ = case.watched_companion(not_pid=pid)
    left = case.ended()
    assert not left, f"started again after the third end: {left}"
    records = case.records()
    assert [r["gave_up"] for r in records] == [False, False, True], records
    assert (case.crashes / "gave-up").exists()

    # The player starts it again: told once, and watched again.
    inspector = free_port()
    case.start(inspector_port=inspector)
    case.watched_companion()
    page = Page(inspector, timeout=60)
    try:
        snapshot = json.loads(page.evaluate("window.webkit.messageHandlers.tolvera.postMessage({op: 'Snapshot'})"))
    finally:
        page.close()
    assert snapshot["message"].startswith(STOPPED_REPEATEDLY), snapshot["message"]
    assert "--diagnose" in snapshot["message"], snapshot["message"]
    assert not (case.crashes / "gave-up").exists(), "the mark was left to tell again"
    # A new budget since the player's start: the next unexpected end is brought back.
    pid, _ = case.watched_companion()
    os.kill(pid, signal.SIGSEGV)
    case.watched_companion(not_pid=pid)
    case.ping()


CASES = [
    ("a SIGSEGV is brought back as it was, shown", lambda c: brought_back(c, signal.SIGSEGV, "signal 11")),
    ("a SIGABRT from the tray is brought back into the tray",
     lambda c: brought_back(c, signal.SIGABRT, "signal 6", hide_first=True)),
    ("a SIGKILL is brought back", lambda c: brought_back(c, signal.SIGKILL, "vanished")),
    ("a quit from the tray is left ended", lambda c: left_ended(c, "tray")),
    ("a quit by --quit is left ended", lambda c: left_ended(c, "--quit")),
    ("a SIGTERM (logoff, shutdown) is left ended", lambda c: left_ended(c, "SIGTERM")),
    ("a watcher that is gone leaves the companion running", watcher_gone),
    ("the update's restart starts the new version and nothing else", update_restart),
    ("the third end within ten minutes is left ended and told at the next start", budget),
]


def main():
    exe = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    failures = []
    for name, run in CASES:
        if only not in name:
            continue
        print(f"--- {name}", flush=True)
        case = Case(exe, name)
        try:
            run(case)
            print("    ok", flush=True)
        except Exception as e:  # every case reports, then the next one runs
            failures.append(name)
            print(f"    FAILED: {type(e).__name__}: {e}\n{case.output()}", flush=True)
        finally:
            case.close()
    if failures:
        print(f"{len(failures)} case(s) failed: {failures}")
        sys.exit(1)
    print("all cases passed")


if __name__ == "__main__":
    main()
