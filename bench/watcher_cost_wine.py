#!/usr/bin/python3
"""The companion's watcher at rest under Wine (run through bench/watcher_cost_wine.sh).

The program as it ships is started from a folder of its own (no web view runtime is installed, so
it stops at its window's notice; the companion and its watcher run as they do at play). Once the
watcher runs, its CPU over `seconds` is the exact run time of its threads (schedstat) and its
memory is its resident set (what Windows calls the working set, as Wine maps it). A quit launch
ends both.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from probe_cost_wine import cpu_ns  # the same count of a process's CPU

WINE = os.environ.get("WINE", "wine")


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def watcher_pid(prefix: bytes, image: str) -> int:
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            if b"--watch-companion" in cmdline and image.encode() in cmdline and \
                    b"WINEPREFIX=" + prefix + b"\0" in (entry / "environ").read_bytes():
                return int(entry.name)
        except OSError:
            continue
    return 0


def main() -> None:
    build, seconds = Path(sys.argv[1]), int(sys.argv[2])
    prefix = os.environ["WINEPREFIX"].encode()
    folder = Path(tempfile.mkdtemp(prefix="watcher-cost-", dir=build))
    program = folder / "TolveraReforgedCompanion.exe"
    shutil.copy(build / "shipped" / "TolveraReforgedCompanion.exe", program)
    companion = subprocess.Popen([WINE, str(program)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        pid = 0
        for _ in range(600):
            pid = watcher_pid(prefix, program.name)
            if pid:
                break
            time.sleep(0.1)
        if not pid:
            sys.exit("the watcher did not start")
        time.sleep(2)  # past its start
        before = cpu_ns(pid)
        time.sleep(seconds)
        spent = cpu_ns(pid) - before
        print(f"watcher over {seconds} s: {spent / 1e6:.3f} ms of CPU "
              f"({100 * spent / (seconds * 1e9):.4f} % of a core), resident {resident_kib(pid) / 1024:.1f} MiB")
    finally:
        subprocess.run([WINE, str(program), "--quit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        companion.wait(timeout=120)
        shutil.rmtree(folder, ignore_errors=True)


main()
