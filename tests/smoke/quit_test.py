#!/usr/bin/python3
"""Quitting while a page-started update check hangs on a slow release server. Run inside
`dbus-run-session` against the sanitizer build of the desktop program (scripts/test.d/65-shell-asan.sh).

The page's calls run on the shell's own threads, not as companion tasks. The check that the page
started is held where it waits for the release server (the thread is stopped with ptrace) until
the program's own tasks have ended on the quit; then it is let go. Everything that call still
touches must be alive at that moment: under AddressSanitizer a use after free ends the program
with a report instead of exit status 0.

usage: quit_test.py PROGRAM DEV_SERVICE PORT
"""
import ctypes
import json
import os
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from desktop import Bus, Program, TempHome, Xvfb, free_port, wait_until  # noqa: E402
from page_remote import Page  # noqa: E402

MANIFEST = "/v1/companion/releases/current-linux-amd64.json"
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WAIT_ALL = 0x40000000  # __WALL: wait for a thread that is not the process leader
POLL_SYSCALLS = {7, 271}  # poll, ppoll (x86-64): where a transfer waits for its server
FUTEX = 202

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request: int, tid: int):
    if libc.ptrace(request, tid, None, None) != 0:
        raise OSError(ctypes.get_errno(), f"ptrace {request:#x} on thread {tid}")


def threads(pid: int):
    """(thread id, name, system call number or None) of each thread of the process."""
    found = []
    for entry in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (entry / "comm").read_text().strip()
            call = (entry / "syscall").read_text().split()[0]
        except OSError:
            continue
        found.append((int(entry.name), name, int(call) if call.lstrip("-").isdigit() else None))
    return found


def call(page: Page, op: str):
    return page.evaluate(f"window.webkit.messageHandlers.tolvera.postMessage({{op: {json.dumps(op)}}})")


def post(origin: str, path: str, body: dict):
    req = urllib.request.Request(origin + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        assert r.status in (200, 204), r.status


def main():
    exe, dev_service, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    origin = f"http://127.0.0.1:{port}"
    service = subprocess.Popen([dev_service, "--port", str(port)], stdout=subprocess.DEVNULL)
    x, home, program, page, stopped = Xvfb(), TempHome(), None, None, []
    try:
        bus = Bus()
        inspector = free_port()
        program = Program(exe, home.home, x.name, inspector_port=inspector)
        wait_until("the window", lambda: x.viewable() or not program.alive(), 60)
        assert program.alive(), "the program ended at start"
        page = Page(inspector, timeout=60)
        # The start-up's own check first: the page's check must be the one that waits.
        wait_until("the start-up update check", lambda: json.loads(call(page, "Snapshot"))["updatePhase"] == "latest", 60)

        post(origin, "/__dev/script", {"method": "GET", "path": MANIFEST, "status": 200, "body": "{}",
                                       "delay_ms": 120000, "times": 1})
        page.evaluate("window.webkit.messageHandlers.tolvera.postMessage({op: 'CheckUpdates'}).catch(() => {}), true")
        wait_until("the page's check to start", lambda: json.loads(call(page, "Snapshot"))["updatePhase"] == "checking", 20)

        def waiting_calls():
            return [tid for tid, name, nr in threads(program.proc.pid)
                    if name.startswith("pool") and nr in POLL_SYSCALLS]

        def main_thread_call():
            return next((nr for tid, _, nr in threads(program.proc.pid) if tid == program.proc.pid), None)

        held = wait_until("the page's call waiting for the release server", waiting_calls, 20)
        for tid in held:
            ptrace(PTRACE_SEIZE, tid)
            ptrace(PTRACE_INTERRUPT, tid)
            os.waitpid(tid, WAIT_ALL)
            stopped.append(tid)
        page.close()
        page = None

        bus.click_tray_item("완전히 종료")
        # The companion's tasks end on the quit, and the main thread goes on with its shutdown as far
        # as it can while the page's call is held: until it waits (in a futex) for good.
        since = [None]

        def main_thread_settled():
            if main_thread_call() != FUTEX:
                since[0] = None
                return False
            since[0] = since[0] or time.monotonic()
            return time.monotonic() - since[0] > 1.0

        wait_until("the shutdown to wait for the held call", main_thread_settled, 30, interval=0.05)
        assert program.alive(), "the program ended while a page call was still running"
        for tid in stopped:
            ptrace(PTRACE_DETACH, tid)
        stopped.clear()
        code, _, err = program.wait(60)
        report = err[-8000:]
        assert code == 0, f"the program ended with {code}:\n{report or err[-2000:]}"
        print("quitting during a page-started update check: ok")
    finally:
        for tid in stopped:
            try:
                ptrace(PTRACE_DETACH, tid)
            except OSError:
                pass
        if page:
            page.close()
        if program:
            program.kill()
        service.terminate()
        service.wait(10)
        x.close()
        home.close()


if __name__ == "__main__":
    main()
