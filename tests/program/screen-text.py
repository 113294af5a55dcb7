#!/usr/bin/env python3
"""Prints the lines of text tesseract reads in a screenshot, one a line:

    screen-text.py PICTURE [words]   ->   "<centre x> <centre y>\t<text>"

(with "words", one word a line: a line of text may span two widgets).

The picture is turned into 8-bit grey pixels by ImageMagick's convert and
read with libtesseract's C interface (the English model the app's own
screen reading uses), so no tesseract program is needed. The console is
light text on a dark ground: the picture is inverted first. The centre is
in the picture's pixels, for a click on the line.
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys

# One thread: OpenMP's spinning workers slow a busy machine to a crawl. Set
# before the library loads, which is when OpenMP reads it.
os.environ["OMP_THREAD_LIMIT"] = "1"

TEXT_LINE, WORD = 2, 3  # tesseract's RIL_TEXTLINE and RIL_WORD


def grey_pixels(picture):
    size = subprocess.run(["convert", picture, "-format", "%w %h", "info:"], check=True, capture_output=True,
                          text=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    pixels = subprocess.run(["convert", picture, "-colorspace", "Gray", "-negate", "-depth", "8", "gray:-"],
                            check=True, capture_output=True).stdout
    return pixels, width, height


def bind(tess):
    pointer, integer = ctypes.c_void_p, ctypes.c_int
    signatures = {
        "TessBaseAPICreate": ([], pointer),
        "TessBaseAPIInit3": ([pointer, ctypes.c_char_p, ctypes.c_char_p], integer),
        "TessBaseAPISetImage": ([pointer, ctypes.c_char_p, integer, integer, integer, integer], None),
        "TessBaseAPIRecognize": ([pointer, pointer], integer),
        "TessBaseAPIGetIterator": ([pointer], pointer),
        "TessResultIteratorGetPageIterator": ([pointer], pointer),
        "TessResultIteratorGetUTF8Text": ([pointer, integer], pointer),
        "TessResultIteratorNext": ([pointer, integer], integer),
        "TessResultIteratorDelete": ([pointer], None),
        "TessPageIteratorBoundingBox": ([pointer, integer] + [ctypes.POINTER(integer)] * 4, integer),
        "TessDeleteText": ([pointer], None),
        "TessBaseAPIEnd": ([pointer], None),
        "TessBaseAPIDelete": ([pointer], None),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(tess, name)
        function.argtypes = arguments
        function.restype = result


def main():
    tess = ctypes.CDLL(ctypes.util.find_library("tesseract") or "libtesseract.so.5")
    bind(tess)
    pixels, width, height = grey_pixels(sys.argv[1])
    level = WORD if sys.argv[2:] == ["words"] else TEXT_LINE
    if len(pixels) != width * height:
        sys.exit("screen-text: unexpected picture size")
    api = tess.TessBaseAPICreate()
    try:
        if tess.TessBaseAPIInit3(api, None, b"eng") != 0:
            sys.exit("screen-text: the English model does not load")
        tess.TessBaseAPISetImage(api, pixels, width, height, 1, width)
        if tess.TessBaseAPIRecognize(api, None) != 0:
            sys.exit("screen-text: recognition failed")
        lines = tess.TessBaseAPIGetIterator(api)
        if lines:
            page = tess.TessResultIteratorGetPageIterator(lines)
            while True:
                box = [ctypes.c_int() for _ in range(4)]
                text = tess.TessResultIteratorGetUTF8Text(lines, level)
                if text:
                    line = " ".join(ctypes.string_at(text).decode("utf-8", "replace").split())
                    tess.TessDeleteText(text)
                    if line and tess.TessPageIteratorBoundingBox(page, level, *[ctypes.byref(b) for b in box]):
                        left, top, right, bottom = (b.value for b in box)
                        print(f"{(left + right) // 2} {(top + bottom) // 2}\t{line}")
                if not tess.TessResultIteratorNext(lines, level):
                    break
            tess.TessResultIteratorDelete(lines)
        tess.TessBaseAPIEnd(api)
    finally:
        tess.TessBaseAPIDelete(api)


if __name__ == "__main__":
    main()
