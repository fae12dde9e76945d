#!/usr/bin/python3
"""A second launch that shows the hidden window, timed (run through bench/second_launch.sh).

The program starts, its window is closed to the tray and its page released. Then, `runs` times, a
second copy of the program is started as a user starts it again, and three moments are taken from
that copy's start: when it has handed the launch over and ended, when the window is on screen, and
when the page's first text is painted (light pixels in the window, which the page's dark background
and a window not yet drawn do not have). With it, the CPU time that the second copy, the running copy and
the page's processes spent from the second copy's start to the first text: the page's start is processor work,
so on a busy machine it stretches with the load. Between runs the window is closed again and its page
released. The same is done through the tray's "open" item, for comparison.
"""
import resource
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "smoke"))
sys.path.insert(0, str(root / "bench"))
from desktop import Bus, Program, TempHome, Xvfb, painted_fraction, wait_until  # noqa: E402
from shell_idle import family, name, page_painted, page_processes, thread_ns  # noqa: E402


def hide_and_release(x: Xvfb, p: Program):
    if x.viewable():
        x.close_window()
        wait_until("the window to hide", lambda: not x.viewable(), 10)
    wait_until("the page to be released", lambda: not page_processes(p.proc.pid), 60, interval=0.2)
    time.sleep(1)


def cpu_now(root_pid: int) -> dict[int, tuple[str, float]]:
    """Each live process of the program's family: its name and CPU time so far in ms, the sum of its
    threads' run times (the scheduler's count)."""
    out = {}
    for pid in family(root_pid):
        try:
            out[pid] = (name(pid), sum(ns for _, ns in thread_ns(pid).values()) / 1e6)
        except OSError:
            continue  # ended meanwhile
    return out


def cpu_by_name(root_pid: int, since: dict[int, tuple[str, float]]) -> dict[str, float]:
    """CPU time of the program and each process it started, since `since` (0 for new ones), by name."""
    out = {}
    for pid, (what, ms) in cpu_now(root_pid).items():
        out[what] = out.get(what, 0.0) + ms - since.get(pid, (what, 0.0))[1]
    return out


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    exe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    x = Xvfb()
    tmp = TempHome()
    bus = Bus()
    p = Program(exe, tmp.home, x.name)
    try:
        wait_until("the window", x.viewable, 30)
        wait_until("the page to paint", lambda: painted_fraction(x.grab(), 0, 780) > 0.001, 30, interval=0.5)
        time.sleep(5)  # start-up work settles
        ended, mapped, painted, cpu = [], [], [], {}
        for _ in range(runs):
            hide_and_release(x, p)
            since = cpu_now(p.proc.pid)
            reaped = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            second = Program(exe, tmp.home, x.name)
            done = shown = None
            while True:
                now = (time.monotonic() - t0) * 1000
                if done is None and not second.alive():
                    done = now
                if shown is None and x.viewable():
                    shown = now
                if shown is not None and page_painted(x):
                    break
                if now > 20000:
                    raise SystemExit("the second launch did not show the page within 20 s")
                time.sleep(0.003)
            painted.append(now)
            for what, ms in cpu_by_name(p.proc.pid, since).items():
                cpu.setdefault(what, []).append(ms)
            mapped.append(shown)
            code, _, err = second.wait(20)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.setdefault("the second copy", []).append(
                1000 * (after.ru_utime + after.ru_stime - reaped.ru_utime - reaped.ru_stime))
            if code != 0:
                raise SystemExit(f"the second launch ended with {code}: {err}")
            ended.append(done if done is not None else (time.monotonic() - t0) * 1000)
        tray = []
        for _ in range(runs):
            hide_and_release(x, p)
            t0 = time.monotonic()
            bus.click_tray_item("톨베라 열기")
            wait_until("the window", x.viewable, 10, interval=0.003)
            wait_until("the page to paint", lambda: page_painted(x), 10, interval=0.003)
            tray.append((time.monotonic() - t0) * 1000)

        def each(values):
            return ", ".join(f"{v:.0f}" for v in values)

        print(f"second launch, from its start to the page's first text: {median(painted):.0f} ms "
              f"(median of {runs}; each: {each(painted)} ms)")
        print(f"  the second copy had handed over and ended after: {median(ended):.0f} ms (each: {each(ended)})")
        print(f"  the window was on screen after: {median(mapped):.0f} ms (each: {each(mapped)})")
        print("  CPU meanwhile, median: " + ", ".join(f"{what} {median(ms):.0f} ms" for what, ms in sorted(cpu.items())))
        print(f"tray's open item, from the click to the page's first text: {median(tray):.0f} ms "
              f"(median of {runs}; each: {each(tray)} ms)")
    finally:
        p.terminate()
        p.wait(20)
        x.close()
        tmp.close()


if __name__ == "__main__":
    main()
