#!/usr/bin/python3
# Old-style JPEG TIFFs (compression 6) rebuilt from two fuzzing findings.
# Run with Debian's python3 (Pillow 9.4): /usr/bin/python3 make_oldjpeg.py
import io
import struct
from PIL import Image

def jpeg(width, height, quality):
    im = Image.new('L', (width, height))
    im.putdata([(x // 64 * 40 + y // 64 * 25) % 256 for y in range(height) for x in range(width)])
    out = io.BytesIO()
    im.save(out, 'JPEG', quality=quality)
    return out.getvalue()

def tiff(width, height, data, byte_counts):
    # One IFD after the 8-byte header, the JPEG data after the IFD.
    tags = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 6), (262, 3, 1), (277, 3, 1),
            (273, 4, 0), (513, 4, 0), (514, 4, len(data))]
    if byte_counts:
        tags += [(278, 4, height), (279, 4, len(data))]
    tags.sort()
    data_at = 8 + 2 + 12 * len(tags) + 4
    out = b'II*\0' + struct.pack('<IH', 8, len(tags))
    for tag, kind, value in tags:
        if tag in (273, 513):
            value = data_at
        out += struct.pack('<HHI', tag, kind, 1) + (struct.pack('<HH', value, 0) if kind == 3 else struct.pack('<I', value))
    return out + b'\0\0\0\0' + data

# A: one strip of 4160 x 870 whose JPEG data is cut at 70 %: more than
# half the rows decode.
a = jpeg(4160, 870, 5)
open('oldjpeg-one-strip-cut-after-half.tif', 'wb').write(tiff(4160, 870, a[: len(a) * 7 // 10], True))

# B: no StripByteCounts; the tags say 4160 x 850, the JPEG's frame header
# 4160 x 870 (a 16 x 8 JPEG with its frame size rewritten, its scan cut).
b = bytearray(jpeg(16, 8, 50))
sof = b.index(b'\xff\xc0')
b[sof + 5: sof + 9] = struct.pack('>HH', 870, 4160)
open('oldjpeg-tags-850-frame-870.tif', 'wb').write(tiff(4160, 850, bytes(b), False))
