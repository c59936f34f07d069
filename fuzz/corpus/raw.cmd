# Seeds in fuzz/corpus/raw/: the synthetic DNGs of tests/fixtures/raw (made by
# tests/fixtures/raw/make_dngs.py with Debian's python3-tifffile), copied:
cp tests/fixtures/raw/{rggb16,bggr12,linear,preview,tall_pixels}.dng fuzz/corpus/raw/
