#!/usr/bin/env bash
# Runs the thumbnailer entry's Exec line as a file manager does: %i the
# input path, %o the output path, %s the size; TryExec and the program found
# on PATH. Checks that each output is a PNG no larger than the size (exactly
# the size on its longer side when the picture is larger), that alpha is
# kept, and that a file that cannot be read leaves nothing behind.
# Usage: thumbnailer_test.sh THUMBNAILER_FILE CLI_FOLDER
set -u
entry=$1
export PATH="$2:$PATH"
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

exec_line=$(sed -n 's/^Exec=//p' "$entry")
try_exec=$(sed -n 's/^TryExec=//p' "$entry")
[ -n "$exec_line" ] || { echo "FAIL no Exec line in $entry"; exit 1; }
command -v "$try_exec" >/dev/null || fail "TryExec $try_exec is not on PATH"

# Width, height and colour type of a PNG, from its IHDR chunk.
png_header() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read(33)
if data[:8] != b'\x89PNG\r\n\x1a\n' or data[12:16] != b'IHDR':
    print('not-png'); sys.exit()
width, height = struct.unpack('>II', data[16:24])
print(width, height, data[25])
EOF
}

# The Exec line with its field codes filled in, split at spaces as a file
# manager splits a desktop entry's Exec key (no quoting needed for these
# paths).
run_entry() {
  local input=$1 output=$2 size=$3 line=$exec_line
  line=${line//%i/$input}
  line=${line//%o/$output}
  line=${line//%s/$size}
  # shellcheck disable=SC2086
  $line
}

# file, size, expected width and height, expected PNG colour type (2 RGB, 6 RGBA)
while read -r file size want_w want_h colour; do
  out="$work/$(basename "$file").png"
  if ! run_entry "$fixtures/$file" "$out" "$size" 2>"$work/err"; then
    fail "$file: exit status $?: $(cat "$work/err")"
    continue
  fi
  read -r w h type <<<"$(png_header "$out")"
  [ "$w" != not-png ] || { fail "$file: output is not a PNG"; continue; }
  [ "$w" -le "$size" ] && [ "$h" -le "$size" ] || fail "$file: ${w}x$h is larger than $size"
  [ "$w" = "$want_w" ] && [ "$h" = "$want_h" ] || fail "$file: ${w}x$h, expected ${want_w}x$want_h"
  [ "$type" = "$colour" ] || fail "$file: PNG colour type $type, expected $colour"
done <<'EOF'
qtplugin/gradient_640x480.jpg 128 128 96 2
qtplugin/halfalpha_96x64.tga 32 32 21 6
dicom/frames3.dcm 128 4 2 2
metafile/drawing_inkscape.emf 64 64 39 6
psd/layers2.psd 16 16 12 2
raw/preview.dng 12 12 9 2
jpeg2000/rgb8.jp2 8 8 6 2
tiff/codec/page_g4.tif 100 100 34 2
EOF

# A file that cannot be read: non-zero exit, no output, no temporary left.
rm -f "$work"/*
if run_entry "$fixtures/bitmap/hostile/depth0_32x84606944.bmp" "$work/hostile.png" 128 2>/dev/null; then
  fail "hostile file: exit status 0"
fi
leftovers=$(ls -A "$work")
[ -z "$leftovers" ] || fail "hostile file left $leftovers"

[ "$failures" -eq 0 ] && echo "thumbnailer entry runs"
[ "$failures" -eq 0 ]
