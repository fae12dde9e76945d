#!/usr/bin/python3
"""Idle cost and binding round trip of the desktop program (run through bench/idle_cost.sh).

1. The binding: the page calls Snapshot back to back and times each round trip in the page.
2. Idle, in one fresh launch without the inspector: the window visible with the page polling, then
   the window closed to the tray once its page has been released; CPU of the program and every
   process it started over each interval, and the proportional memory (PSS) of each.
3. Reopening from the tray: from the show request to the first paint of the page, which a page
   loaded afresh draws from the state the shell hands it, so its first paint shows the state.
4. During play, in a second launch: signed in (through the page, with a stand-in browser that
   approves the sign-in), the window closed to the tray, first with no game, then with a stand-in
   game that holds an official map open, once the map has been verified; the state the page then
   shows is checked afterwards.

Each process's CPU is the sum of its threads' exact run times (the scheduler's nanosecond count),
plus the CPU of the children it started and waited for meanwhile (cutime and cstime).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "smoke"))
from desktop import Bus, Program, TempHome, Xvfb, free_port, painted_fraction, wait_until  # noqa: E402
from page_remote import Page  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def family(pid: int) -> list[int]:
    """The process and all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry.name))
            except OSError:
                continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def name(pid: int) -> str:
    return Path(f"/proc/{pid}/comm").read_text().strip()


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def children_ticks(pid: int) -> int:
    """CPU of the children that the process has waited for (cutime + cstime)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[13]) + int(fields[14])


def thread_ns(pid: int) -> dict[int, tuple[str, int]]:
    """Each live thread's name and run time in nanoseconds (the scheduler's own count, exact)."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out[int(task.name)] = ((task / "comm").read_text().strip(), int((task / "schedstat").read_text().split()[0]))
        except OSError:
            continue  # ended meanwhile
    return out


def pss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def round_trip(exe: str, x: Xvfb, tmp: TempHome, calls: int):
    port = free_port()
    p = Program(exe, tmp.home, x.name, inspector_port=port)
    try:
        wait_until("the window", x.viewable, 30)
        page = Page(port)
        times = page.evaluate(f"""(async () => {{
            const h = window.webkit.messageHandlers.tolvera, t = [];
            for (let i = 0; i < 50; i++) await h.postMessage({{op: 'Snapshot'}});
            for (let i = 0; i < {calls}; i++) {{
                const s = performance.now();
                await h.postMessage({{op: 'Snapshot'}});
                t.push(performance.now() - s);
            }}
            return t; }})()""", timeout=120)
        page.close()
        mean = sum(times) / len(times)
        times.sort()
        # The page's clock ticks in whole milliseconds; the mean is finer than that.
        print(f"binding round trip, Snapshot ({len(times)} calls, page clock in 1 ms steps): "
              f"median {times[len(times) // 2]:.0f} ms, p99 {times[int(len(times) * 0.99)]:.0f} ms, "
              f"max {times[-1]:.0f} ms, mean {mean:.2f} ms")
    finally:
        p.terminate()
        p.wait(20)


def measure(label: str, note: str, root_pid: int, seconds: float):
    """CPU and PSS of the program's processes over `seconds`, printed with each process's and each
    busy thread's share. CPU comes from each thread's exact run time; a process that lost a thread
    meanwhile falls back to the kernel's clock ticks, which count ended threads too."""
    pids = family(root_pid)
    ticks = {pid: cpu_ticks(pid) for pid in pids}
    waited = {pid: children_ticks(pid) for pid in pids}
    threads = {pid: thread_ns(pid) for pid in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    rows, busy, churn = [], [], []
    for pid in family(root_pid):
        try:
            before, after = threads.get(pid, {}), thread_ns(pid)
            ended, born = set(before) - set(after), set(after) - set(before)
            if ended or born:
                churn.append(f"{name(pid)}: {len(born)} threads started ({', '.join(sorted({after[t][0] for t in born}))}), "
                             f"{len(ended)} ended ({', '.join(sorted({before[t][0] for t in ended}))})")
            if ended:
                how = "ticks"
                pct = 100.0 * (cpu_ticks(pid) - ticks.get(pid, 0)) / TICKS / elapsed
            else:
                how = "exact"
                shares = {tid: (comm, (ns - before.get(tid, ("", 0))[1]) / 1e7 / elapsed)
                          for tid, (comm, ns) in after.items()}
                pct = sum(share for _, share in shares.values())
                busy += [(share, name(pid), tid, comm) for tid, (comm, share) in shares.items() if share >= 0.001]
            children = 100.0 * (children_ticks(pid) - waited.get(pid, 0)) / TICKS / elapsed
            if children:
                how += f", of which {children:.3f} % children it waited for"
            rows.append((name(pid), pid, pct + children, pss_kib(pid), how))
        except OSError:
            continue  # ended meanwhile
    total_cpu = sum(r[2] for r in rows)
    total_pss = sum(r[3] for r in rows)
    print(f"{label}: CPU {total_cpu:.3f} % PSS {total_pss / 1024:.1f} MiB   ({note}, over {elapsed:.0f} s)")
    for comm, pid, pct, pss, how in rows:
        print(f"  {comm:<24} pid {pid:<7} CPU {pct:6.3f} % ({how})   PSS {pss / 1024:7.1f} MiB")
    for share, process, tid, comm in sorted(busy, reverse=True)[:12]:
        print(f"    thread {tid:<7} {comm:<16} of {process:<20} CPU {share:6.3f} %")
    for line in churn:
        print(f"    meanwhile {line}")


def settle_threads(root_pid: int, quiet: float = 10, limit: float = 90):
    """Waits until no thread of the program's processes has started or ended for `quiet` seconds."""
    def snapshot():
        return {(pid, tid) for pid in family(root_pid) for tid in thread_ns(pid)}
    start = last_change = time.monotonic()
    seen = snapshot()
    while time.monotonic() - last_change < quiet and time.monotonic() - start < limit:
        time.sleep(0.5)
        now = snapshot()
        if now != seen:
            seen, last_change = now, time.monotonic()


# A pixel that text or a button could light, counted at C speed: green channel of BGRX above 160.
LIGHT = bytes(1 if b > 160 else 0 for b in range(256))


def page_painted(x: Xvfb) -> bool:
    w = x.main_window()
    if not w or not w[3]:
        return False
    data = w[0].get_image(0, 0, w[1], w[2], 2, 0xFFFFFFFF).data  # 2: ZPixmap
    green = data[1::4]
    return green.translate(LIGHT).count(1) > 0.001 * len(green)


def page_processes(root_pid: int) -> list[int]:
    found = []
    for pid in family(root_pid):
        try:
            if name(pid).startswith("WebKit"):
                found.append(pid)
        except OSError:
            continue  # ended meanwhile
    return found


def idle(exe: str, x: Xvfb, tmp: TempHome, seconds: float):
    p = Program(exe, tmp.home, x.name)
    bus = Bus()
    try:
        wait_until("the window", x.viewable, 30)
        # The whole window: the start-up update dialog may stand over the title.
        wait_until("the page to paint", lambda: painted_fraction(x.grab(), 0, 780) > 0.001, 30, interval=0.5)
        time.sleep(5)  # start-up work settles
        measure("visible", "page polling every 250 ms", p.proc.pid, seconds)
        assert x.viewable(), "the window was hidden during the measurement"

        x.close_window()
        wait_until("the window to hide", lambda: not x.viewable(), 10)
        wait_until("the page to be released", lambda: not page_processes(p.proc.pid), 60, interval=0.2)
        # Idle worker threads of the toolkit's pools and of the script engine end 15 to 25 s after
        # their last job: the hidden state the program lives in starts once they are gone.
        settle_threads(p.proc.pid)
        measure("hidden", "window closed to the tray, page released", p.proc.pid, seconds)
        assert not x.viewable(), "the window came back during the measurement"

        times, mapped = [], []
        for _ in range(5):
            if x.viewable():
                x.close_window()
                wait_until("the window to hide", lambda: not x.viewable(), 10)
            wait_until("the page to be released", lambda: not page_processes(p.proc.pid), 60, interval=0.2)
            time.sleep(1)
            t0 = time.monotonic()
            bus.click_tray_item("톨베라 열기")
            wait_until("the window", x.viewable, 10, interval=0.005)
            mapped.append((time.monotonic() - t0) * 1000)
            wait_until("the page to paint", lambda: page_painted(x), 10, interval=0.005)
            times.append((time.monotonic() - t0) * 1000)
        print(f"reopen: {sorted(times)[len(times) // 2]:.0f} ms   (median of {len(times)}, from the tray's show request to "
              f"the page's first paint; each: {', '.join(f'{t:.0f}' for t in times)} ms; the window was on screen "
              f"after {', '.join(f'{t:.0f}' for t in mapped)} ms)")
    finally:
        p.terminate()
        p.wait(20)


SERVICE = "http://127.0.0.1:47831"
MAP_READY = "게임 연결 준비 완료"


def service(method: str, path: str, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(SERVICE + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        text = r.read()
        return json.loads(text) if text else None


def snapshot(page: Page) -> dict:
    got = page.evaluate("window.webkit.messageHandlers.tolvera.postMessage({op: 'Snapshot'})", timeout=30)
    return json.loads(got) if isinstance(got, str) else got


class StandInGame:
    """The stand-in game under the game's name, holding `map_path` open until it is stopped."""

    def __init__(self, fake_game: str, folder: Path, map_path: Path):
        self.exe = folder / "Warcraft III.exe"
        shutil.copy(fake_game, self.exe)
        self.proc = subprocess.Popen([str(self.exe), str(map_path)], stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready", "the stand-in game did not start"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def during_play(exe: str, fake_game: str, x: Xvfb, tmp: TempHome, seconds: float):
    # The official map, as the service lists it.
    map_path = tmp.path / "maps" / "Tolvera RPG.w3x"
    map_path.parent.mkdir(parents=True, exist_ok=True)
    map_path.write_bytes(os.urandom(1 << 20))
    digest = hashlib.sha256(map_path.read_bytes()).hexdigest()
    service("POST", "/__dev/maps", {"maps": [{"sha256": digest, "rpg_id": "tolvera-rpg", "rpg_name": "Tolvera RPG",
                                              "version": "1.0.0", "slot_count": 10}]})
    # The browser the sign-in opens: loading the address approves it.
    bin_dir = tmp.path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "xdg-open").write_text('#!/bin/sh\nexec curl -s -o /dev/null "$1"\n')
    (bin_dir / "xdg-open").chmod(0o755)
    os.environ["PATH"] = f"{bin_dir}:{os.environ['PATH']}"

    port = free_port()
    p = Program(exe, tmp.home, x.name, inspector_port=port)
    bus = Bus()
    game = None
    try:
        wait_until("the window", x.viewable, 30)
        page = Page(port)
        wait_until("the update check", lambda: snapshot(page).get("updatePhase") == "latest", 60, interval=0.5)
        page.evaluate("window.webkit.messageHandlers.tolvera.postMessage({op: 'Login'})", timeout=30)
        wait_until("the sign-in", lambda: snapshot(page).get("user") is not None, 60, interval=0.5)
        page.close()

        x.close_window()
        wait_until("the window to hide", lambda: not x.viewable(), 10)
        wait_until("the page to be released", lambda: not page_processes(p.proc.pid), 60, interval=0.2)
        settle_threads(p.proc.pid)
        measure("hidden, signed in, no game", "window closed to the tray, page released", p.proc.pid, seconds)

        asked = len(service("GET", "/__dev/requests?path=/v1/maps"))
        game = StandInGame(fake_game, tmp.path, map_path)
        # Verified at the next poll, which asks the service for the official maps.
        wait_until("the map verification", lambda: len(service("GET", "/__dev/requests?path=/v1/maps")) > asked, 30,
                   interval=0.5)
        time.sleep(2)
        measure("during play", "signed in, hidden, a game holding its verified map open", p.proc.pid, seconds)
        assert not x.viewable(), "the window came back during the measurement"

        bus.click_tray_item("톨베라 열기")
        wait_until("the window", x.viewable, 10)
        page = Page(port)
        s = snapshot(page)
        page.close()
        processes = s.get("processes") or []
        ok = s.get("mapStatus") == MAP_READY and len(processes) == 1 and processes[0].get("mapPath") == str(map_path)
        print(f"during play, checked afterwards: map status {s.get('mapStatus')!r}, "
              f"{len(processes)} game(s) {[g.get('path') for g in processes]} -> {'as played' if ok else 'NOT as played'}")
        if not ok:
            raise SystemExit(f"the program did not see the game as played: {json.dumps(s, ensure_ascii=False)}")
    finally:
        if game:
            game.stop()
        p.terminate()
        p.wait(20)


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    fake_game = sys.argv[3] if len(sys.argv) > 3 else None
    x = Xvfb()
    tmp = TempHome()
    try:
        round_trip(exe, x, tmp, 1000)
        idle(exe, x, tmp, seconds)
        if fake_game:
            during_play(exe, fake_game, x, tmp, seconds)
    finally:
        x.close()
        tmp.close()


if __name__ == "__main__":
    main()
