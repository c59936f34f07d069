#!/usr/bin/env bash
# Exit codes and messages of tintavo-cli. Usage: cli_test.sh PATH/TO/tintavo-cli
set -u
cli=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # name, expected status, expected text on stderr, command...
  local name=$1 status=$2 text=$3
  shift 3
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$dir/err"; then
    echo "FAIL $name: status $got (want $status), stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  fi
}
printf 'x' >"$dir/some.xyz"
expect "unregistered extension" 1 "文件加载失败!$dir/some.xyz" "$cli" info "$dir/some.xyz"
expect "missing file" 3 "Cannot open file \"$dir/none.bmp\". No such file or directory" "$cli" info "$dir/none.bmp"
expect "no subcommand" 2 "" "$cli"
expect "bad output kind" 2 "OUT must end in .png or .pam" "$cli" decode "$dir/some.xyz" "$dir/out.gif"
expect "missing coordinates" 2 "" "$cli" pick "$dir/some.xyz"
[ ! -e "$dir/out.gif" ] || { echo "FAIL wrote an output for a usage error"; failures=$((failures + 1)); }
checks=6

fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
check() {  # name, then a condition to hold
  local name=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    echo "FAIL $name: stdout $(head -c 400 "$dir/out"), stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  fi
}
counted() {  # expect, counted as one check
  checks=$((checks + 1))
  expect "$@"
}
succeeds() {  # name, command...: status 0 and nothing on stderr
  local name=$1
  shift
  checks=$((checks + 1))
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$got" -ne 0 ] || [ -s "$dir/err" ]; then
    echo "FAIL $name: status $got (want 0), stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  fi
}

# The failure reason follows the window's message on a line of its own, and
# info prints it in the record.
counted "reason after the message" 1 "文件加载失败!$dir/some.xyz" "$cli" info "$dir/some.xyz"
check "reason line names the kind" grep -q '^unsupported variant: ' "$dir/err"
check "reason in the record" grep -qF '"Kind": "unsupported variant"' "$dir/out"
check "failed load says Aborting" grep -qF '"Aborting": true' "$dir/out"

# --max-pixels bounds what a load may build, before or after the subcommand:
# composing frame 1 of a 32 x 24 animation needs a canvas of 768 pixels.
gif=$fixtures/gif/anim_bg.gif
succeeds "frame 1 within the default limits" "$cli" info "$gif" --index 1
counted "canvas over --max-pixels" 1 "文件加载失败!$gif" "$cli" --max-pixels 767 info "$gif" --index 1
check "over-limit reason" grep -q '^over a limit' "$dir/err"
counted "--max-pixels after the subcommand" 1 "over a limit" "$cli" decode "$gif" "$dir/big.png" --index 1 --max-pixels 767
check "no output after a failed load" test ! -e "$dir/big.png"
succeeds "canvas at --max-pixels" "$cli" info "$gif" --index 1 --max-pixels 768
check "limit in the record" grep -qF '"MaxPixels": 768' "$dir/out"
counted "--max-pixels 0" 2 "" "$cli" --max-pixels 0 info "$gif"
counted "--max-pixels not a number" 2 "" "$cli" --max-pixels many info "$gif"

# A 1 x 1 icon with one 32-bit entry (a blue pixel), and the same bytes as a
# cursor (resource type 2, hot spot 0, 0).
icon_entry='\1\1\0\0\1\0\40\0\60\0\0\0\26\0\0\0'
icon_dib='\50\0\0\0\1\0\0\0\2\0\0\0\1\0\40\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
icon_pixels='\377\0\0\377\0\0\0\0'
printf "\0\0\1\0\1\0$icon_entry$icon_dib$icon_pixels" >"$dir/one.ico"
printf "\0\0\2\0\1\0$icon_entry$icon_dib$icon_pixels" >"$dir/one.cur"

# A reader that makes no picture (an icon index beyond the entries) fails
# the load: nothing to decode or pick, and no exception.
counted "empty picture to decode" 1 "the reader made no picture" "$cli" decode "$dir/one.ico" "$dir/empty.png" --index 3
check "no output for an empty picture" test ! -e "$dir/empty.png"
counted "empty picture to pick" 1 "the reader made no picture" "$cli" pick "$dir/one.ico" 0 0 --index 3
succeeds "icon entry 0 decodes" "$cli" decode "$dir/one.ico" "$dir/one.png"
succeeds "icon entry 0 picks" "$cli" pick "$dir/one.ico" 0 0
check "the icon's pixel is blue" grep -qF '"Value":16711680' "$dir/out"

# A 1 x 1 TGA whose image ID is one Latin-1 byte (e acute): info still prints
# the record, the byte replaced.
printf '\1\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\30\0\351\0\0\377' >"$dir/latin1.tga"
succeeds "info on a non-UTF-8 image ID" "$cli" info "$dir/latin1.tga"
check "the byte is replaced" grep -qF '"TgaImageId": "'$'\xef\xbf\xbd''"' "$dir/out"

# A DCX file: the magic number, a page table with one offset ended by zero,
# then a PCX page.
{
  printf '\261\150\336\072\014\0\0\0\0\0\0\0'
  cat "$fixtures/pcx/im_palette_rle.pcx"
} >"$dir/one.dcx"

# info prints every field of the groups the file's type fills, and none of
# another format's group.
has_fields() {  # name, file, fields...
  local name=$1 file=$2
  shift 2
  succeeds "info $name" "$cli" info "$file"
  local field
  for field in "$@"; do
    check "$name prints $field" grep -qF "\"$field\":" "$dir/out"
  done
}
has_fields bmp "$fixtures/bitmap/im_v3_24.bmp" BmpHeaderKind BmpRunLength BmpUseAlpha
check "bmp prints no PCX group" bash -c "! grep -qF '\"Pcx' '$dir/out'"
has_fields pgm "$fixtures/bitmap/nb_p2.pgm" PxmComments
has_fields ico "$dir/one.ico" IcoImageIndex CurImageIndex IcoBackground CurBackground IcoSizes IcoBitCounts \
  CurHotSpotX CurHotSpotY
has_fields cur "$dir/one.cur" IcoImageIndex CurImageIndex CurBackground CurHotSpotX CurHotSpotY
has_fields pcx "$fixtures/pcx/im_palette_rle.pcx" DcxImageIndex PcxVersion
check "pcx version from the header byte" grep -qF "\"PcxVersion\": $(od -An -tu1 -j1 -N1 "$fixtures/pcx/im_palette_rle.pcx" | tr -d ' ')" "$dir/out"
has_fields dcx "$dir/one.dcx" DcxImageIndex PcxVersion
has_fields tga "$fixtures/tga/im_rgb_rle_top.tga" TgaXOrigin TgaYOrigin TgaImageId TgaCompressed TgaGrayscale \
  TgaAuthor TgaJobName TgaDate TgaKeyColor TgaAspectRatio TgaGamma
check "tga image type 10 is compressed" grep -qF '"TgaCompressed": true' "$dir/out"
has_fields gif "$gif" GifImageIndex GifImageCount GifVersion GifScreenWidth GifScreenHeight GifBackground GifAspect \
  GifLeft GifTop GifDelay GifTransparent GifTransparentColor GifInterlaced GifDisposal GifComments
check "gif version from the signature" grep -qF "\"GifVersion\": \"$(head -c 6 "$gif")\"" "$dir/out"
check "gif has no lzw hook" bash -c "! grep -qF GifLzwDecoder '$dir/out'"
has_fields jpeg "$fixtures/jpeg/rose_progressive.jpg" JpegColorSpace JpegDctMethod JpegScale JpegScaleUsed \
  JpegProgressive JpegMarkers JpegWarningCount JpegWarningCode JpegAdjustOrientation JpegWantExifThumbnail \
  ExifPresent ExifXResolution ExifYResolution ExifOrientation ExifThumbnail IptcInfo ImagingAnnot XmpText
check "jpeg progressive" grep -qF '"JpegProgressive": true' "$dir/out"
# A PNG written by libpng (the tool's own PNG output).
succeeds "decode to png" "$cli" decode "$fixtures/pcx/im_rgb_rle.pcx" "$dir/rgb.png"
has_fields png "$dir/rgb.png" PngInterlaced PngBackground PngTextKeys PngTextValues
check "png is not interlaced" grep -qF '"PngInterlaced": false' "$dir/out"
# The common block, the limits and the reason are printed for every file.
check "common block" grep -qF '"SourceWidth": 13' "$dir/out"
check "limits block" grep -qF '"MaxBufferBytes":' "$dir/out"
check "no reason after a success" grep -qF '"Kind": ""' "$dir/out"

# pick: one load, one line per point, in the form asked for.
# A 3 x 2 picture the test writes: row 0 (0,0,0) (30,60,90) (255,255,255),
# row 1 (10,20,30) (50,100,150) (1,2,3).
printf 'P3\n3 2\n255\n0 0 0  30 60 90  255 255 255\n10 20 30  50 100 150  1 2 3\n' >"$dir/six.ppm"
line() {  # name, line number, expected text: that line of stdout, exactly
  checks=$((checks + 1))
  local got
  got=$(sed -n "$2p" "$dir/out")
  if [ "$got" != "$3" ]; then
    echo "FAIL $1: line $2 is '$got', want '$3'"
    failures=$((failures + 1))
  fi
}
succeeds "one point keeps the old line" "$cli" pick "$dir/one.ico" 0 0
line "old line, keys sorted" 1 '{"B":255,"G":0,"H":240,"R":0,"S":99,"V":99,"Value":16711680}'
succeeds "several points" "$cli" pick "$dir/six.ppm" 1 0 2 1 0 1 --format hex
check "one line per point" test "$(wc -l <"$dir/out")" -eq 3
line "hex" 1 '#1E3C5A'
line "hex of the second point" 2 '#010203'
line "hex of the third point" 3 '#0A141E'
succeeds "rgb" "$cli" pick "$dir/six.ppm" 1 1 --format rgb
line "rgb" 1 '50, 100, 150'
succeeds "decimal" "$cli" pick "$dir/six.ppm" 1 1 --format decimal
line "decimal is 0x00BBGGRR" 1 "$((150 * 65536 + 100 * 256 + 50))"
# The 3 x 3 mean at the corner takes the four pixels inside:
# R (0 + 30 + 10 + 50) / 4 = 22.5 -> 23, G 180 / 4 = 45, B 270 / 4 = 67.5 -> 68.
succeeds "sample at a corner" "$cli" pick "$dir/six.ppm" 0 0 --sample 3 --format rgb
line "mean of the pixels inside" 1 '23, 45, 68'
# 5 x 5 round the middle of the bottom row covers the whole picture:
# R 346 / 6 = 57.7 -> 58, G 437 / 6 = 72.8 -> 73, B 528 / 6 = 88.
succeeds "sample over the whole picture" "$cli" pick "$dir/six.ppm" 1 1 --sample 5 --format rgb
line "mean of all six" 1 '58, 73, 88'
succeeds "json lines" "$cli" pick "$dir/six.ppm" 2 0 0 1 --json
line "json carries the point, hex and sRGB" 1 \
  '{"B":255,"G":255,"H":0,"Hex":"#FFFFFF","R":255,"S":0,"V":99,"Value":16777215,"X":2,"Y":0,"sRGB":null}'
check "json: a line per point" test "$(wc -l <"$dir/out")" -eq 2
# 16-bit gray 51400 (Pillow wrote it): the 8-bit view shows 200.
gray16=$fixtures/app/gray16.png
succeeds "native 16-bit" "$cli" pick "$gray16" 2 1 --native --json
check "native value" grep -qF '"Native":{"Kind":"16-bit gray","Text":"16-bit gray 51400","Values":[51400.0]}' "$dir/out"
check "8-bit value beside it" grep -qF '"Hex":"#C8C8C8"' "$dir/out"
succeeds "native after a plain value" "$cli" pick "$gray16" 0 0 --native --format decimal
line "tab then the native text" 1 "$(printf '13158600\t16-bit gray 51400')"
succeeds "nothing native in 8-bit RGB" "$cli" pick "$dir/six.ppm" 0 0 --native
check "native null" grep -qF '"Native":null' "$dir/out"
counted "a point outside" 2 "(3, 0) lies outside the image" "$cli" pick "$dir/six.ppm" 0 0 3 0
check "nothing printed before the bad point" test ! -s "$dir/out"
counted "odd number of coordinates" 2 "X Y pairs" "$cli" pick "$dir/six.ppm" 0 0 1
counted "json and format" 2 "" "$cli" pick "$dir/six.ppm" 0 0 --json --format hex
counted "sample 4" 2 "" "$cli" pick "$dir/six.ppm" 0 0 --sample 4
counted "unknown format" 2 "" "$cli" pick "$dir/six.ppm" 0 0 --format hsl
# The command line: --name=value, options on either side of the operands, a
# negative coordinate read as a number, -- before operands, --help.
succeeds "--name=value" "$cli" pick "$dir/six.ppm" --format=rgb 1 1
line "--format=rgb" 1 '50, 100, 150'
counted "a negative coordinate" 2 "(-1, 0) lies outside the image" "$cli" pick "$dir/six.ppm" -1 0
succeeds "-- ends the options" "$cli" --max-pixels=6 pick --format hex -- "$dir/six.ppm" 2 1
line "after --" 1 '#010203'
counted "unknown option" 2 "unknown option --colour" "$cli" pick "$dir/six.ppm" 0 0 --colour
counted "a pick option for info" 2 "belong to pick" "$cli" info "$dir/six.ppm" --json
counted "an option without its value" 2 "--index needs a value" "$cli" info "$dir/six.ppm" --index
counted "a negative index" 2 "--index" "$cli" info "$dir/six.ppm" --index -1
counted "unknown subcommand" 2 "unknown subcommand show" "$cli" show "$dir/six.ppm"
succeeds "--help" "$cli" --help
check "help names every subcommand" test "$(grep -cE '^  (info|decode|pick) ' "$dir/out")" -eq 3
check "help lists pick's options" grep -qF -- '--sample 3|5' "$dir/out"

# Readers in codec modules stay unloaded until their format is read: a JPEG
# found by content alone (Adobe header, no JFIF, no extension) maps no module
# and none of their libraries; a HEIF file opens its own module.
cp "$fixtures/jpeg/im_cmyk_bars.jpg" "$dir/adobe"
LD_DEBUG=files "$cli" info "$dir/adobe" >"$dir/out" 2>"$dir/ld"
check "no module for a JPEG found by content" test -z "$(grep -E 'file=[^ ]*(/codecs/|libavcodec|libheif|libjxl|libcairo|libraw)' "$dir/ld")"
LD_DEBUG=files "$cli" info "$fixtures/heif/lossy.heic" >"$dir/out" 2>"$dir/ld"
check "the HEIF module for a HEIF file" grep -q 'file=[^ ]*/codecs/heif\.so' "$dir/ld"

# CharLS, OpenJPEG, libwebp, jxrlib and LittleCMS open on first use: a
# JPEG read maps none of them, a JPEG 2000 read maps OpenJPEG.
LD_DEBUG=files "$cli" info "$fixtures/jpeg/rose_progressive.jpg" >"$dir/out" 2>"$dir/ld"
check "no lazy codec library for a JPEG" \
  test -z "$(grep -E 'file=[^ ]*lib(openjp2|charls|webp|webpdemux|jxrglue|jpegxr|lcms2)\.so' "$dir/ld")"
LD_DEBUG=files "$cli" info "$fixtures/jpeg2000/gray1.jp2" >"$dir/out" 2>"$dir/ld"
check "OpenJPEG for a JPEG 2000 file" grep -q 'file=[^ ]*libopenjp2\.so' "$dir/ld"

# A library that is there but is not the codec library (here zlib under the
# codec library's name, found first through LD_LIBRARY_PATH) fails the read
# as a missing codec that names it, and crashes nothing.
mkdir "$dir/standins"
for name in $(/sbin/ldconfig -p | grep -oE 'lib(openjp2|charls|webp|webpdemux|jxrglue|jpegxr)\.so\.[0-9]+' | sort -u); do
  cp "$(/sbin/ldconfig -p | grep -oE '/[^ ]*/libz\.so\.1$' | head -n 1)" "$dir/standins/$name"
done
for pair in "jpeg2000/gray1.jp2:OpenJPEG" "dicom/jpegls_gray16.dcm:CharLS" "webp/alpha_lossless.webp:libwebp" \
            "hdphoto/bw.wdp:jxrlib"; do
  file=${pair%%:*} library=${pair##*:}
  counted "stand-in $library" 1 "missing codec: $library" env LD_LIBRARY_PATH="$dir/standins" "$cli" info "$fixtures/$file"
  check "stand-in $library says Aborting" grep -qF '"Aborting": true' "$dir/out"
done

# A picture with an orientation tag is turned upright, as the window shows
# it; info reports the tag as the file stores it; --stored-orientation keeps
# the stored rows. The TIFF's bottom-left block is red once upright.
succeeds "upright info" "$cli" info "$fixtures/io/orientation6.jpg"
check "upright size" grep -qF '"Width": 16' "$dir/out"
check "stored orientation reported" grep -qF '"Orientation": 6' "$dir/out"
succeeds "stored info" "$cli" --stored-orientation info "$fixtures/io/orientation6.jpg"
check "stored size" grep -qF '"Width": 24' "$dir/out"
succeeds "upright pick" "$cli" pick "$fixtures/io/orientation8.tif" 0 23 --format rgb
check "upright pick reads the turned pixel" grep -qxF '200, 30, 40' "$dir/out"

# A cut file loads with what it holds and says so.
"$cli" info "$fixtures/jpeg/rose_progressive_cut.jpg" >"$dir/out" 2>"$dir/err"
check "cut file loads" test $? -eq 0
check "cut file says truncated" grep -q '^truncated: ' "$dir/err"
check "cut file's record says truncated" grep -qF '"Kind": "truncated"' "$dir/out"

# stats: numbers over a rectangle in the file's stored terms. The
# expectations are numpy's over the same pixels (tests/fixtures/measure,
# make_fixtures.py prints them).
measure=$fixtures/measure
succeeds "stats of RGB" "$cli" stats "$measure/region_rgb.ppm" 3 2 7 5
line "stats heading" 1 'region 3 2 7 5  count 35  RGB'
line "red" 2 'R  mean 132  median 132  min 66  max 198  sd 40.2244'
line "green" 3 'G  mean 125  median 125  min 65  max 185  sd 42.4264'
line "blue" 4 'B  mean 131.429  median 126  min 24  max 252  sd 62.6036'
succeeds "stats of 16-bit gray" "$cli" stats "$measure/region_gray16.pgm" 1 1 8 4 --json
check "16-bit stats in stored terms" grep -qF \
  '"Channels":[{"Name":"gray","Mean":24263.0,"Median":24263.0,"Min":5713.0,"Max":42813.0,"StdDev":11483.1398' "$dir/out"
succeeds "stats of a CT slice" "$cli" stats "$measure/ct_spacing.dcm" 2 3 10 6
line "CT heading" 1 'region 2 3 10 6  count 60  DICOM HU'
line "HU as pydicom rescales them" 2 'value  mean -202.833  median -203  min -1012  max 357  sd 319.025'
line "area from the pixel spacing" 3 'area 24 mm2'
succeeds "stats clipped to the picture" "$cli" stats "$measure/region_rgb.ppm" 10 6 100 100 --json
check "clipped rectangle" grep -qF '{"X":10,"Y":6,"Width":2,"Height":2,"Count":4,' "$dir/out"
# CMYK ink as stored: tifffile reads the top left 2 x 2 of cmyk8_planar.tif as
# C 0 0 0 0, M 239 237 238 237, Y 128 128 123 124, K 0 2 3 5.
cmyk=$fixtures/tiff/cmyk8_planar.tif
succeeds "stats of CMYK ink" "$cli" stats "$cmyk" 0 0 2 2
line "magenta ink" 3 'M  mean 237.75  median 237.5  min 237  max 239  sd 0.829156'
line "black ink" 5 'K  mean 2.5  median 2.5  min 0  max 5  sd 1.80278'
succeeds "ink among the forms" "$cli" pick "$cmyk" 1 0 --spaces
check "ink in percent" grep -qF '"CMYK":[0.0,92.9412,50.1961,0.7843]' "$dir/out"
counted "stats outside the picture" 2 "no pixel" "$cli" stats "$measure/region_rgb.ppm" 12 0 1 1
counted "stats needs four numbers" 2 "stats takes FILE X Y W H" "$cli" stats "$measure/region_rgb.ppm" 0 0 1
counted "stats needs a size" 2 "W and H are at least 1" "$cli" stats "$measure/region_rgb.ppm" 0 0 0 1
counted "pick options stay with pick" 2 "belong to pick" "$cli" stats "$measure/region_rgb.ppm" 0 0 1 1 --sample 3

# pick --compare: the two lines, then their differences and WCAG contrast.
# Black (0,0,0) and white (255,255,255) of six.ppm: L* 0 and 100.
succeeds "compare black and white" "$cli" pick "$dir/six.ppm" 0 0 2 0 --compare
check "three lines" test "$(wc -l <"$dir/out")" -eq 3
line "black on white" 3 '{"AA":true,"AAA":true,"AAALarge":true,"AALarge":true,"Contrast":21.0,"DeltaE2000":100.0,"DeltaE76":100.0}'
counted "compare takes two points" 2 "exactly two" "$cli" pick "$dir/six.ppm" 0 0 --compare
succeeds "colour forms" "$cli" pick "$dir/six.ppm" 2 0 --spaces
check "white in every form" grep -qF '"Spaces":{"CMYK":null,"HSL":[0.0,0.0,100.0],"HSV":[0.0,0.0,100.0],"LCh":[100.0,0.0,0.0],"Lab":[100.0,0.0,' "$dir/out"
# thumbnail: usage errors, and a failed load writes nothing.
counted "thumbnail size" 2 "SIZE is a whole number from 1" "$cli" thumbnail "$dir/some.xyz" "$dir/thumb.png" big
counted "thumbnail of a page" 2 "--index and --stored-orientation do not apply" "$cli" thumbnail "$dir/some.xyz" "$dir/thumb.png" 64 --index 1
counted "thumbnail operands" 2 "thumbnail takes FILE, OUT and SIZE" "$cli" thumbnail "$dir/some.xyz" "$dir/thumb.png"
counted "thumbnail of a missing file" 3 "Cannot open file \"$dir/none.bmp\"" "$cli" thumbnail "$dir/none.bmp" "$dir/thumb.png" 64
counted "thumbnail of an unreadable file" 1 "文件加载失败!$dir/some.xyz" "$cli" thumbnail "$dir/some.xyz" "$dir/thumb.png" 64
check "failed thumbnails write nothing" test -z "$(ls "$dir" | grep thumb)"

passed=$((checks - failures))
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
