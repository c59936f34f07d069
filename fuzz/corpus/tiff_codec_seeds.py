#!/usr/bin/python3
# Seeds for fuzz/tiff_lzw_fuzzer and fuzz/tiff_fax_fuzzer: the first strip of
# libtiff-written fixtures (tests/fixtures/tiff/codec/, see its README)
# behind the fuzzers' header bytes. Run from the repository root.
import struct, sys
from PIL import Image

FIX = 'tests/fixtures/tiff/codec/'

def first_strip(name):
    im = Image.open(FIX + name)
    tags = im.tag_v2
    off, count = tags[273][0], tags[279][0]
    data = open(FIX + name, 'rb').read()
    return im, data[off:off + count], tags.get(266, 1), tags.get(292, 0)

for name in ['lzw', 'lzw_lsb2msb', 'lzw_predictor']:
    im, strip, fill, _ = first_strip(name + '.tif')
    row = im.size[0] * 3 - 1
    head = bytes([(0x80 if fill == 2 else 0) | (row >> 8), row & 0xFF])
    open('fuzz/corpus/tiff_lzw/' + name, 'wb').write(head + strip)

for name in ['page_mh', 'page_g3_1d', 'page_g3_2d_fill', 'page_g4_lsb2msb', 'wide_g3_2d', 'wide_g4']:
    im, strip, fill, t4 = first_strip(name + '.tif')
    comp = im.tag_v2[259]
    decoder = {2: 0, 3: 2 if t4 & 1 else 1, 4: 2}[comp]
    if comp == 3 and t4 & 1:
        decoder = 3
    w = im.size[0] - 1
    head = bytes([(0x80 if fill == 2 else 0) | decoder, w >> 8, w & 0xFF])
    open('fuzz/corpus/tiff_fax/' + name, 'wb').write(head + strip)
