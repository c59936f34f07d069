# Seeds in fuzz/corpus/png/, made with ImageMagick 6.9 (Debian 12) from that folder:
convert -size 9x7 gradient:white-black -depth 1 -define png:color-type=0 -define png:bit-depth=1 -define png:exclude-chunks=date,time gray1.png
convert -size 6x5 gradient:red-blue -alpha set -region 3x2+0+0 -alpha transparent +region -colors 4 -define png:exclude-chunks=date,time PNG8:palette_trns.png
convert -size 10x9 gradient:'rgba(255,0,0,0.2)'-'rgba(0,0,255,1)' -depth 8 -define png:color-type=6 -interlace PNG -define png:exclude-chunks=date,time rgba_adam7.png
convert -size 4x3 gradient:red-lime -depth 16 -define png:color-type=2 -background '#ff8000' -set comment 'seed' -density 72 -units PixelsPerInch -define png:exclude-chunks=date,time rgb16_bkgd_text_phys.png
