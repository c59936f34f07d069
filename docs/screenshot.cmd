# docs/screenshot.png was made with:
convert -size 720x400 xc: -sparse-color bilinear '0,0 red 719,0 yellow 0,399 blue 719,399 lime' -type TrueColor BMP3:/tmp/sample.bmp
scripts/screenshot /tmp/sample.bmp docs/screenshot.png 540,100
# docs/screenshot-loupe.png (loupe, cross-hair and pick history) was made with:
scripts/screenshot tests/fixtures/jpeg/rose_progressive.jpg docs/screenshot-loupe.png '10,10;30,20;50,30;20,40;60,10;35,25' --loupe
# docs/screenshot-measure.png (colour forms, two picks compared, a measured region) was made with:
scripts/screenshot /tmp/sample.bmp docs/screenshot-measure.png '100,80;540,100' --region 300,150,120,90
