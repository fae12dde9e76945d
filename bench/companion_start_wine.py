#!/usr/bin/python3
"""The companion's own start under Wine, two builds side by side (run through
bench/companion_start_wine.sh): from the process's start until its window is on screen, the
programs started alternately, each ended by a quit launch before the next start. The web view is
the stand-in runtime (tests/webview2_standin) with its Chromium.

  companion_start_wine.py RUNS STAND_IN_LOADER PROGRAM_A PROGRAM_B
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "smoke"))
from desktop import Xvfb, wait_until  # noqa: E402

WINE = os.environ.get("WINE", "wine")


def windows_path(path: str) -> str:
    """Wine's Z: drive is the Linux root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def main():
    runs, loader, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    x = Xvfb()
    env = dict(os.environ, DISPLAY=x.name, TOLVERA_TEST_WEBVIEW2_LOADER=windows_path(loader))
    # Wine's own services up on this display before the first start.
    subprocess.run([WINE, "cmd", "/c", "exit"], env=env, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = {p: [] for p in programs}
    try:
        for i in range(runs + 1):  # the first round warms the system's files and is not counted
            for program in programs:
                t0 = time.monotonic()
                p = subprocess.Popen([WINE, program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_until("the window", x.viewable, 120, interval=0.005)
                shown = (time.monotonic() - t0) * 1000
                subprocess.run([WINE, program, "--quit"], env=env, timeout=120, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                p.wait(timeout=120)
                wait_until("the window to go", lambda: not x.viewable(), 30)
                if i:
                    times[program].append(shown)
    finally:
        x.close()
    medians = [statistics.median(times[p]) for p in programs]
    for program, median in zip(programs, medians):
        print(f"{program}: window on screen after {median:.0f} ms (median of {runs}; each: "
              f"{', '.join(f'{t:.0f}' for t in times[program])} ms)")
    print(f"ratio {Path(programs[1]).parent.name} / {Path(programs[0]).parent.name}: {medians[1] / medians[0]:.2f}")


if __name__ == "__main__":
    main()
