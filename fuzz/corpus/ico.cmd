# Seeds for fuzz/ico_fuzzer (first byte: 0 = icon loader, 1 = cursor loader; the rest is the file)
convert -size 16x16 gradient:red-blue -alpha set -channel A -fx 'i/w' png:- | convert - -define icon:format=bmp a.ico
convert -size 8x8 xc:white -fill black -draw 'point 2,2' -colors 2 -define icon:format=bmp m.ico
(printf '\x00'; cat a.ico) > a-icon; (printf '\x00'; cat m.ico) > m-icon; (printf '\x01'; cat a.ico) > a-as-cursor
