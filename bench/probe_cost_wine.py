#!/usr/bin/python3
"""The probe copy's CPU under Wine against a trivial program's of the same build, in one run
(run through bench/probe_cost_wine.sh).

A stand-in game holds a map open. Then, alternately, the program as it ships is started as a probe
copy for that game and the trivial program is started, each `runs` times, from Linux through
`wine`, as the companion would start them one after another. Each start's CPU is the started
process's own and that of every process it waited for (the kernel's exact count, from wait4), plus
what the Wine prefix's own processes (wineserver, services and the rest) spent meanwhile: a process
start makes them work too.
"""
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path


def cpu_ns(pid: int) -> int:
    """A live process's CPU so far, from each of its threads' exact run time."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except OSError:
            continue
    return total


def prefix_cpu(prefix: bytes) -> dict[int, int]:
    """CPU so far of each live process of the Wine prefix."""
    out = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if b"WINEPREFIX=" + prefix + b"\0" in (entry / "environ").read_bytes():
                out[int(entry.name)] = cpu_ns(int(entry.name))
        except OSError:
            continue
    return out


WINE = os.environ.get("WINE", "wine")


def run(cmd: list[str], prefix: bytes) -> tuple[float, float, bytes, int]:
    """Starts `cmd`, waits for it; its own CPU and the prefix's meanwhile, in ms."""
    before = prefix_cpu(prefix)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    after = prefix_cpu(prefix)
    others = sum(ns - before.get(pid, 0) for pid, ns in after.items())
    return (usage.ru_utime + usage.ru_stime) * 1000, others / 1e6, out, p.returncode


def windows_pid(image: str) -> int:
    """The Windows process number of the running process of `image`, as Wine's debugger lists it."""
    listing = subprocess.run([WINE, "winedbg", "--command", "info process"], capture_output=True, text=True,
                             timeout=120).stdout
    for line in listing.splitlines():
        m = re.match(r"\s*[>=]?\s*([0-9a-fA-F]{8})\s+\d+\s+.*'(.*)'", line)
        if m and m.group(2).lower() == image.lower():
            return int(m.group(1), 16)
    raise SystemExit(f"{image} is not in Wine's process list:\n{listing}")


def main():
    build = Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    prefix = os.environ["WINEPREFIX"].encode()
    program = str(build / "shipped" / "TolveraReforgedCompanion.exe")
    trivial = str(build / "trivial_program.exe")
    map_path = build / "probe-bench-map.w3x"
    map_path.write_bytes(b"map")
    game = subprocess.Popen([WINE, str(build / "tolvera-fake-game.exe"), str(map_path)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        if not game.stdout.readline().startswith(b"ready"):
            raise SystemExit("the stand-in game did not start")
        pid = windows_pid("tolvera-fake-game.exe")
        # One of each first: the system's files are read from disk once, not in the figures.
        warm = run([WINE, program, "--probe-game-maps", str(pid)], prefix)
        if warm[3] != 0 or b".w3x" not in warm[2]:
            raise SystemExit(f"the probe copy did not answer with the map: status {warm[3]}, {warm[2]!r}")
        run([WINE, trivial], prefix)
        probe, plain = [], []
        for _ in range(runs):
            own, others, out, status = run([WINE, program, "--probe-game-maps", str(pid)], prefix)
            if status != 0:
                raise SystemExit(f"a probe copy failed with status {status}")
            probe.append((own, others))
            own, others, _, status = run([WINE, trivial], prefix)
            plain.append((own, others))
    finally:
        game.kill()
        game.wait()
        map_path.unlink(missing_ok=True)

    def line(label, rows):
        own = statistics.median(r[0] for r in rows)
        both = statistics.median(r[0] + r[1] for r in rows)
        print(f"{label:<22} CPU per start: {both:6.1f} ms (median of {len(rows)}; its own and what it waited for "
              f"{own:6.1f} ms, the Wine prefix's processes the rest)")
        return own, both

    print(f"probe copy under Wine against a trivial program of the same build, started alternately {runs} times each")
    probe_own, probe_all = line("probe copy", probe)
    plain_own, plain_all = line("trivial program", plain)
    print(f"ratio probe / trivial: {probe_all / plain_all:.2f} (own processes only: {probe_own / plain_own:.2f})")


if __name__ == "__main__":
    main()
