#!/usr/bin/python3
"""Idle cost and binding round trip of the desktop program (run through bench/idle_cost.sh).

1. The binding: the page calls Snapshot back to back and times each round trip in the page.
2. Idle, in one fresh launch without the inspector: the window visible with the page polling, then
   the window closed to the tray once its page has been released; CPU of the program and every
   process it started over each interval, and the proportional memory (PSS) of each.
3. Reopening from the tray: from the show request to the first paint of the page, which a page
   loaded afresh draws from the state the shell hands it, so its first paint shows the state.
"""
import os
import sys
import time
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
            rows.append((name(pid), pid, pct, pss_kib(pid), how))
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


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    x = Xvfb()
    tmp = TempHome()
    try:
        round_trip(exe, x, tmp, 1000)
        idle(exe, x, tmp, seconds)
    finally:
        x.close()
        tmp.close()


if __name__ == "__main__":
    main()
