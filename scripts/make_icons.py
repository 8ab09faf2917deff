#!/usr/bin/env python3
"""Renders the logo and the icon set from icons/logo.svg.

Writes web/logo.png (256 x 256 RGBA) and icons/32x32.png, icons/128x128.png,
icons/128x128@2x.png, icons/icon.ico (PNG entries 16, 24, 32, 48, 64, 256; the 256 entry is
web/logo.png byte for byte) and icons/icon.icns. Rendering is rsvg-convert's (librsvg2-bin);
the two containers are packed here because they are a few fixed headers around PNG files and
no Debian tool writes both with PNG entries. Run it again after changing the drawing and commit
the results: the build takes the files as they are.
"""

import pathlib
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "icons" / "logo.svg"
ICONS = ROOT / "icons"
LOGO = ROOT / "web" / "logo.png"

ICO_SIZES = (16, 24, 32, 48, 64, 256)
# PNG-based entry types of the icns container, with their pixel sizes.
ICNS_ENTRIES = (
    (b"icp4", 16),
    (b"icp5", 32),
    (b"icp6", 64),
    (b"ic07", 128),
    (b"ic08", 256),
    (b"ic09", 512),
    (b"ic11", 32),
    (b"ic12", 64),
    (b"ic13", 256),
    (b"ic14", 512),
)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def render(size):
    """The drawing as a PNG of size x size pixels, 8-bit RGBA, not interlaced."""
    data = subprocess.run(
        ["rsvg-convert", "--format=png", "--width", str(size), "--height", str(size), str(SOURCE)],
        check=True,
        capture_output=True,
    ).stdout
    check_png(data, size)
    return data


def check_png(data, size):
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit("make_icons: rsvg-convert did not write a PNG")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    if (width, height, depth, colour, interlace) != (size, size, 8, 6, 0):
        sys.exit(
            "make_icons: expected a %d x %d 8-bit RGBA PNG, got %d x %d depth %d colour type %d "
            "interlace %d" % (size, size, width, height, depth, colour, interlace)
        )


def pack_ico(images):
    """An icon file whose entries are the given (size, PNG bytes) pairs, in that order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    body = b""
    for size, png in images:
        side = 0 if size >= 256 else size  # the format writes 256 as 0
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        body += png
        offset += len(png)
    return header + directory + body


def pack_icns(entries):
    """An icns file of the given (type, PNG bytes) pairs."""
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    sizes = sorted(set(ICO_SIZES) | {128} | {size for _, size in ICNS_ENTRIES})
    rendered = {size: render(size) for size in sizes}

    ICONS.mkdir(exist_ok=True)
    LOGO.write_bytes(rendered[256])
    (ICONS / "32x32.png").write_bytes(rendered[32])
    (ICONS / "128x128.png").write_bytes(rendered[128])
    (ICONS / "128x128@2x.png").write_bytes(rendered[256])
    (ICONS / "icon.ico").write_bytes(pack_ico([(size, rendered[size]) for size in ICO_SIZES]))
    (ICONS / "icon.icns").write_bytes(pack_icns([(kind, rendered[size]) for kind, size in ICNS_ENTRIES]))


if __name__ == "__main__":
    main()
