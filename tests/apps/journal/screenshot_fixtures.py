#!/usr/bin/python3
"""Screenshot fixtures for the journal's upload tests, and a reader of the
thumbnails the server makes.

  screenshot_fixtures.py make DIR     writes the images and signature files
  screenshot_fixtures.py inspect FILE prints what PIL reads from FILE as JSON
"""
import json
import os
import sys

from PIL import Image


def make(out):
    os.makedirs(out, exist_ok=True)
    # A gradient with an alpha channel where the format has one, so a
    # thumbnail that dropped colours or mishandled alpha would show.
    rgb = Image.new("RGB", (640, 480))
    for x in range(640):
        for y in range(0, 480, 8):
            for dy in range(8):
                rgb.putpixel((x, y + dy), (x * 255 // 639, y * 255 // 479, 128))
    rgba = rgb.convert("RGBA")
    rgb.save(os.path.join(out, "wide.jpg"), "JPEG", quality=90)
    rgba.save(os.path.join(out, "wide.png"), "PNG")
    rgb.convert("P").save(os.path.join(out, "wide.gif"), "GIF")
    rgba.save(os.path.join(out, "wide.webp"), "WEBP")
    rgb.save(os.path.join(out, "wide.bmp"), "BMP")
    rgb.save(os.path.join(out, "wide.tif"), "TIFF")
    rgb.resize((64, 64)).save(os.path.join(out, "icon.ico"), "ICO")
    Image.new("RGB", (200, 100), (10, 200, 30)).save(os.path.join(out, "narrow.png"), "PNG")
    Image.new("L", (4000, 1), 90).save(os.path.join(out, "line.png"), "PNG")
    # 8000 x 6000 = 48 megapixels of one colour: a few kilobytes on disk.
    Image.new("L", (8000, 6000), 0).save(os.path.join(out, "huge.png"), "PNG")
    # Files that only carry the leading bytes of their kind.
    signatures = {
        "raw.cr2": b"II*\x00\x10\x00\x00\x00CR\x02\x00" + b"\x00" * 64,
        "photo.jxr": b"II\xbc\x01" + b"\x08\x00\x00\x00" + b"\x00" * 64,
        "layers.psd": b"8BPS\x00\x01" + b"\x00" * 6 + b"\x00\x03" + b"\x00\x00\x00\x10" * 2 + b"\x00\x08\x00\x03"
        + b"\x00" * 64,
        "photo.heic": b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic" + b"\x00" * 64,
        "plan.dwg": b"AC1032" + b"\x00" * 64,
        "photo.jp2": b"\x00\x00\x00\x0cjP  \r\n\x87\n" + b"\x00\x00\x00\x14ftypjp2 \x00\x00\x00\x00jp2 "
        + b"\x00" * 64,
        "paper.pdf": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
    }
    for name, data in signatures.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def inspect(path):
    with Image.open(path) as im:
        q = getattr(im, "quantization", None) or {}
        print(json.dumps({
            "format": im.format,
            "width": im.size[0],
            "height": im.size[1],
            "mode": im.mode,
            "progressive": bool(im.info.get("progressive") or im.info.get("progression")),
            "q0": (q.get(0) or [0])[0],
        }))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        inspect(sys.argv[2])
