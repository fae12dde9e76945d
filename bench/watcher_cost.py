"""The watcher's CPU and memory while the companion runs hidden (bench/watcher_cost.sh runs it).

usage: watcher_cost.py PROGRAM SECONDS
"""
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "smoke"))
from desktop import WATCH_SWITCH, Program, TempHome, Xvfb, processes_of, wait_until  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rollup(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        out[name] = int(value.split()[0]) / 1024
    return out


def switches(pid: int) -> int:
    lines = Path(f"/proc/{pid}/status").read_text().splitlines()
    return sum(int(l.split()[1]) for l in lines if l.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))


def main():
    exe, seconds = sys.argv[1], float(sys.argv[2])
    x, home = Xvfb(), TempHome()
    program = Program(exe, home.home, x.name, args=["--tray"], log=home.path / "program.log")
    try:
        def watcher():
            found = [pid for pid, cmdline in processes_of(exe, home.home) if WATCH_SWITCH in cmdline]
            return found[0] if found else None

        pid = wait_until("the watcher", watcher, 60)
        start_cpu, start_switches = cpu_seconds(pid), switches(pid)
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        used = cpu_seconds(pid) - start_cpu
        m = rollup(pid)
        print(f"watcher over {elapsed:.0f} s: {used:.3f} s CPU ({100 * used / elapsed:.3f} % of a core), "
              f"{switches(pid) - start_switches} wake-ups")
        print(f"watcher memory: {m['Rss']:.1f} MiB resident, {m['Shared_Clean'] + m['Shared_Dirty']:.1f} MiB of it "
              f"shared, {m['Private_Clean'] + m['Private_Dirty']:.1f} MiB its own, PSS {m['Pss']:.1f} MiB")
    finally:
        program.terminate()
        program.wait(60)
        x.close()
        home.close()


if __name__ == "__main__":
    main()
