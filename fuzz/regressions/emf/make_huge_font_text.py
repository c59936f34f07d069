# Writes leak-huge-font-text.emf: a 100 x 50 pixel EMF that creates a font
# 100000 units tall (lfHeight -100000), selects it and draws "Hi" with
# ExtTextOutW. FreeType cannot size a face at 65536 pixels or more.
import struct

def record(kind, words):
    return struct.pack("<II", kind, 8 + 4 * len(words)) + b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)

records = [
    record(82, [1, -100000, 0, 0, 0, 400, 0, 0] + [0] * 16),  # EMR_EXTCREATEFONTINDIRECTW, object 1
    record(37, [1]),                                            # EMR_SELECTOBJECT
    record(84, [0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 20, 30, 2, 76, 0, 0, 0, 0, 0, 0, 0x00690048]),  # "Hi"
]
body = b"".join(records)
eof = struct.pack("<IIIII", 14, 20, 0, 0, 20)
header = struct.pack("<II4i4iIIIIHHIII4I", 1, 88, 0, 0, 100, 100, 0, 0, 2646, 1323, 0x464D4520, 0x10000,
                     88 + len(body) + len(eof), len(records) + 2, 8, 0, 0, 0, 0, 960, 960, 254, 254)
open("leak-huge-font-text.emf", "wb").write(header + body + eof)
