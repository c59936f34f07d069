# Seeds for fuzz/psd_fuzzer: the small fixtures of tests/fixtures/psd (made
# by tests/fixtures/psd/make_fixtures.sh), plus one document written by the
# Python below: indexed, transparent index (1047), JPEG thumbnail (1036),
# IPTC (1028), and a layer with a user mask, all PackBits.
cp rgb4_rle.psd rgb3_raw.psd rgb16_rle.psd gray_rle.psd bitmap13.psd indexed.psd cmyk.psd layers2.psd fuzz/corpus/psd/
python3 fuzz/corpus/psd_seed.py tests/fixtures/psd/thumb.jpg > fuzz/corpus/psd/thumb_mask_indexed.psd
cp tests/fixtures/psd/fuzz/*.psd fuzz/corpus/psd/   # inputs that once broke the reader
