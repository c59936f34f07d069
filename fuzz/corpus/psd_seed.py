# Writes a small indexed PSD with a thumbnail, transparent index, IPTC and
# a layer carrying a user mask to standard output (a fuzzing seed).
import struct
import sys

W, H = 6, 4


def packbits(row):
    return bytes([len(row) - 1]) + bytes(row)


def plane(f, w, h):
    return [[f(x, y) & 0xFF for x in range(w)] for y in range(h)]


def channel(rows):
    packed = [packbits(r) for r in rows]
    return struct.pack('>H', 1) + b''.join(struct.pack('>H', len(p)) for p in packed) + b''.join(packed)


def resource(rid, data):
    block = b'8BIM' + struct.pack('>HHI', rid, 0, len(data)) + data
    return block + (b'\0' if len(data) & 1 else b'')


jpeg = open(sys.argv[1], 'rb').read()
palette = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes((i * 3) & 0xFF for i in range(256))
resources = (resource(1047, struct.pack('>H', 3)) + resource(1028, b'\x1c\x02\x78\x00\x02hi') +
             resource(1036, struct.pack('>IIIIIIHH', 1, 16, 12, 48, 576, len(jpeg), 24, 1) + jpeg))

color = channel(plane(lambda x, y: x + y, 4, 3))
alpha = channel(plane(lambda x, y: 200, 4, 3))
mask = channel(plane(lambda x, y: x * 40, 3, 2))
extra = struct.pack('>I', 20) + struct.pack('>iiiiBBH', 0, 1, 2, 4, 0, 0, 0) + struct.pack('>I', 0) + b'\x03abc'
record = (struct.pack('>iiiiH', 1, 1, 4, 5, 3) + struct.pack('>hI', 0, len(color)) + struct.pack('>hI', -1, len(alpha)) +
          struct.pack('>hI', -2, len(mask)) + b'8BIMnorm' + bytes([255, 0, 0, 0]) + struct.pack('>I', len(extra)) + extra)
info = struct.pack('>h', 1) + record + color + alpha + mask
if len(info) & 1:
    info += b'\0'
layers = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)

merged = [packbits(r) for r in plane(lambda x, y: x * 2 + y, W, H)]
out = (b'8BPS' + struct.pack('>H', 1) + b'\0' * 6 + struct.pack('>HIIHH', 1, H, W, 8, 2) +
       struct.pack('>I', 768) + palette + struct.pack('>I', len(resources)) + resources +
       struct.pack('>I', len(layers)) + layers + struct.pack('>H', 1) +
       b''.join(struct.pack('>H', len(p)) for p in merged) + b''.join(merged))
sys.stdout.buffer.write(out)
