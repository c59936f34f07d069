#!/usr/bin/python3
"""Writes dictionary.tsv: one line per data element of the DICOM data
dictionary (PS3.6), "GGGGEEEE<TAB>VR", sorted by tag.

The machine has no way to fetch PS3.6 itself, so the table is taken from
the copy of PS3.6 that Debian's python3-pydicom carries (its module
pydicom._dicom_dict, generated from the standard's XML edition).

VR rules of this reader's dictionary:
  - a tag with more than one VR ("US or SS", "OB or OW") gets "xs": the VR
    is taken from the file;
  - the item and delimitation tags of group 0xFFFE get "!!" (no VR);
  - repeating-group tags (50xx, 60xx, 7Fxx) are left out: absent tags read
    as "xs" too.
Run: /usr/bin/python3 formats/dicom/make_dictionary.py > formats/dicom/dictionary.tsv
"""
import sys
from pydicom._dicom_dict import DicomDictionary

rows = []
for tag, entry in DicomDictionary.items():
    vr = entry[0]
    group = tag >> 16
    if group == 0xFFFE:
        vr = "!!"
    elif " or " in vr or len(vr) != 2:
        vr = "xs"
    rows.append((tag, vr))
rows.sort()
out = sys.stdout
for tag, vr in rows:
    out.write("%08X\t%s\n" % (tag, vr))
