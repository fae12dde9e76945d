#!/usr/bin/python3
"""Renders icon.svg to the PNG sizes of the program icon and packs them into icon.ico.

Run from anywhere after changing icon.svg; the outputs are committed beside it. Needs python3-gi
and the SVG image loader of gdk-pixbuf (librsvg2-common), both from Debian.
"""
import struct
from pathlib import Path

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = [16, 24, 32, 48, 64, 128, 256]
here = Path(__file__).resolve().parent


def render(size: int) -> bytes:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(str(here / "icon.svg"), size, size)
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    ok, data = pixbuf.save_to_bufferv("png", [], [])
    assert ok
    return bytes(data)


def ico(images: list[tuple[int, bytes]]) -> bytes:
    # ICONDIR, then one ICONDIRENTRY per image (a width/height of 0 means 256), then the PNGs.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, png in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return out + b"".join(png for _, png in images)


def main() -> None:
    images = []
    for size in SIZES:
        png = render(size)
        (here / f"icon-{size}.png").write_bytes(png)
        images.append((size, png))
    (here / "icon.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
