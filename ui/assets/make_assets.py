#!/usr/bin/python3
"""Makes the page's pictures and font, and the window icons, from the sources
in ui/assets/src/ and Debian's Noto Sans CJK Black. The outputs are committed,
so a build needs none of these tools; run this after changing a source.

Needs (Debian): librsvg2-bin webp fonttools fonts-noto-cjk-extra

    ui/assets/make_assets.py
"""

import io
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SRC = HERE / "src"
ICONS = HERE.parent.parent / "shell" / "icons"
FONT = pathlib.Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Black.ttc")
FONT_FACE = "Noto Sans CJK SC Black"
FONT_COPYRIGHT = pathlib.Path("/usr/share/doc/fonts-noto-cjk-extra/copyright")

# The brand font holds the display name and the community server's name
# (and printable ASCII, for any Latin brand text).
BRAND_TEXT = "Brightmere" + "Brightmere国服社区" + "".join(chr(c) for c in range(0x20, 0x7F))
WINDOW_ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


def need(tool, package):
    if shutil.which(tool) is None:
        sys.exit(f"make_assets: {tool} is missing (apt-get install {package})")


def svg_to_png(svg, png, width, height):
    subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), "-o", str(png), str(svg)], check=True)


def png_to_webp(png, webp):
    subprocess.run(["cwebp", "-quiet", "-q", "82", "-m", "6", "-metadata", "none", str(png), "-o", str(webp)], check=True)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def write_ico(pngs, out):
    """An icon group of PNG-compressed images, smallest first."""
    images = [p.read_bytes() for p in pngs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for p, img in zip(pngs, images):
        w, h = png_size(p)
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(img), offset + len(data))
        data += img
    out.write_bytes(header + entries + data)


def font_number():
    from fontTools.ttLib import TTCollection

    for i, f in enumerate(TTCollection(str(FONT)).fonts):
        if f["name"].getDebugName(4) == FONT_FACE:
            return i
    sys.exit(f"make_assets: {FONT_FACE} not in {FONT}")


def make_font(out):
    from fontTools import subset
    from fontTools.ttLib import TTFont

    font = TTFont(str(FONT), fontNumber=font_number())
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.drop_tables += ["DSIG"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=BRAND_TEXT)
    subsetter.subset(font)
    buf = io.BytesIO()
    font.save(buf)
    out.write_bytes(buf.getvalue())
    return font["name"].getDebugName(0)


def write_font_licence(out, copyright_line):
    text = FONT_COPYRIGHT.read_text(encoding="utf-8")
    block = re.search(r"^License: SIL-1\.1\n((?: .*\n)+)", text, re.M)
    if not block:
        sys.exit("make_assets: no OFL text in " + str(FONT_COPYRIGHT))
    body = "\n".join("" if line.strip() == "." else line[1:] for line in block.group(1).splitlines())
    out.write_text(
        "brand.otf is a subset of Noto Sans CJK SC Black (Debian package fonts-noto-cjk-extra),\n"
        "made by ui/assets/make_assets.py.\n\n" + copyright_line + "\n\n" + body + "\n",
        encoding="utf-8",
    )


def main():
    need("rsvg-convert", "librsvg2-bin")
    need("cwebp", "webp")
    if not FONT.exists():
        sys.exit(f"make_assets: {FONT} is missing (apt-get install fonts-noto-cjk-extra)")
    try:
        import fontTools  # noqa: F401
    except ImportError:
        sys.exit("make_assets: fontTools is missing (apt-get install fonttools)")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name, w, h in [("bg", 1214, 777), ("notice", 836, 348)]:
            svg_to_png(SRC / f"{name}.svg", tmp / f"{name}.png", w, h)
            png_to_webp(tmp / f"{name}.png", HERE / f"{name}-20261106.webp")
    svg_to_png(SRC / "wordmark.svg", HERE / "wordmark-main-64.png", 244, 64)
    svg_to_png(SRC / "wordmark.svg", HERE / "wordmark-main-128.png", 488, 128)
    svg_to_png(SRC / "kook.svg", HERE / "kook.png", 256, 256)
    write_font_licence(HERE / "brand.otf.LICENSE.txt", make_font(HERE / "brand.otf"))

    ICONS.mkdir(exist_ok=True)
    sized = []
    for s in WINDOW_ICON_SIZES:
        name = "128x128@2x.png" if s == 256 else f"{s}x{s}.png"
        svg_to_png(SRC / "icon.svg", ICONS / name, s, s)
        sized.append(ICONS / name)
    svg_to_png(SRC / "icon.svg", ICONS / "icon.png", 512, 512)
    write_ico(sized, ICONS / "icon.ico")


if __name__ == "__main__":
    main()
