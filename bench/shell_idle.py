#!/usr/bin/python3
"""Idle cost and binding round trip of the desktop program (run through bench/idle_cost.sh).

1. The binding: the page calls Snapshot back to back and times each round trip in the page.
2. Idle: a fresh launch without the inspector, window visible, page polling; CPU of the program and
   every process it started over the interval, and the proportional memory (PSS) of each.
"""
import os
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "smoke"))
from desktop import Program, TempHome, Xvfb, free_port, painted_fraction, wait_until  # noqa: E402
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


def idle(exe: str, x: Xvfb, tmp: TempHome, seconds: float):
    p = Program(exe, tmp.home, x.name)
    try:
        wait_until("the window", x.viewable, 30)
        # The whole window: the start-up update dialog may stand over the title.
        wait_until("the page to paint", lambda: painted_fraction(x.grab(), 0, 780) > 0.001, 30, interval=0.5)
        time.sleep(5)  # start-up work settles
        pids = family(p.proc.pid)
        start = {pid: cpu_ticks(pid) for pid in pids}
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        assert x.viewable(), "the window was hidden during the measurement"
        total_cpu = 0.0
        total_pss = 0
        print(f"idle over {elapsed:.0f} s with the window visible and the page polling:")
        for pid in family(p.proc.pid):
            used = (cpu_ticks(pid) - start.get(pid, 0)) / TICKS
            pct = 100.0 * used / elapsed
            pss = pss_kib(pid)
            total_cpu += pct
            total_pss += pss
            print(f"  {name(pid):<24} pid {pid:<7} CPU {pct:5.2f} %   PSS {pss / 1024:7.1f} MiB")
        print(f"  {'total':<24} {'':<11} CPU {total_cpu:5.2f} %   PSS {total_pss / 1024:7.1f} MiB")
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
