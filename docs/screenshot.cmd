# docs/screenshot.png was made with:
convert -size 720x400 xc: -sparse-color bilinear '0,0 red 719,0 yellow 0,399 blue 719,399 lime' -type TrueColor BMP3:/tmp/sample.bmp
scripts/screenshot /tmp/sample.bmp docs/screenshot.png 540,100
