/*
 * Builds little-endian byte images of Windows (WMF) and enhanced (EMF) metafiles for the tests.
 * Record and the shape helpers append to records_ and return the builder for chaining. Bytes()
 * then writes the headers from the stored fields, copies the records, and ends with an end-of-file
 * record. Bytes() is const and recomputes the sizes and counts each time, so one builder can
 * produce several variants (no placeable header, bad checksum, an overstated size).
 */
#pragma once

// Builds small Windows and enhanced metafiles record by record, so that a
// test's expected pixels are what its own records plainly draw.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tintavo::test {

// Little-endian: low byte first. Bits above 16 are dropped.
inline void PutU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so the four bytes come out least significant first.
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// A placeable Windows metafile: bounding box, units per inch, records.
class WmfBuilder {
 public:
  // objects goes into the WMF header's object count. The hostile tests pass 3 so that index 2 is
  // the last slot.
  WmfBuilder(int left, int top, int right, int bottom, int unitsPerInch, int objects = 8)
      : left_(left), top_(top), right_(right), bottom_(bottom), inch_(unitsPerInch), objects_(objects) {}

  // A record of 16-bit parameters (as stored, in the record's own order).
  WmfBuilder& Record(std::uint16_t function, std::initializer_list<int> words) {
    // Size in 16-bit words: 2 for this size field, 1 for the function and 1 per parameter.
    // Select(0) is 4 words, or 8 bytes.
    PutU32(records_, static_cast<std::uint32_t>(3 + words.size()));
    PutU16(records_, function);
    // Negative values wrap to two's complement, so -5 is stored as 0xFFFB.
    for (int w : words) PutU16(records_, static_cast<std::uint16_t>(w));
    return *this;
  }
  // Raw record bytes (size field included) for hostile cases.
  WmfBuilder& Raw(const std::vector<std::uint8_t>& bytes) {
    // Nothing is counted or checked. The header's word count uses records_.size() / 2, so raw
    // bytes must keep the total even.
    records_.insert(records_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WmfBuilder& SolidBrush(std::uint32_t colorRef) {
    // The COLORREF is split into its low and high words, which sit between a leading and a
    // trailing zero word.
    return Record(0x02FC, {0, static_cast<int>(colorRef & 0xFFFF), static_cast<int>(colorRef >> 16), 0});
  }
  WmfBuilder& Pen(int style, int width, std::uint32_t colorRef) {
    return Record(0x02FA, {style, width, 0, static_cast<int>(colorRef & 0xFFFF), static_cast<int>(colorRef >> 16)});
  }
  WmfBuilder& Select(int index) { return Record(0x012D, {index}); }
  // Parameters go in reverse of the argument order (bottom, right, top, left), as the record
  // stores them.
  WmfBuilder& Rectangle(int l, int t, int r, int b) { return Record(0x041B, {b, r, t, l}); }
  // y is stored before x in both window records.
  WmfBuilder& WindowOrg(int x, int y) { return Record(0x020B, {y, x}); }
  WmfBuilder& WindowExt(int x, int y) { return Record(0x020C, {y, x}); }

  // With placeable on, a 22-byte header comes first, so the standard header starts at offset 22.
  // The failure test relies on this offset.
  std::vector<std::uint8_t> Bytes(bool placeable = true, bool goodChecksum = true) const {
    std::vector<std::uint8_t> out;
    if (placeable) {
      PutU32(out, 0x9AC6CDD7);
      PutU16(out, 0);
      PutU16(out, static_cast<std::uint16_t>(left_));
      PutU16(out, static_cast<std::uint16_t>(top_));
      PutU16(out, static_cast<std::uint16_t>(right_));
      PutU16(out, static_cast<std::uint16_t>(bottom_));
      PutU16(out, static_cast<std::uint16_t>(inch_));
      PutU32(out, 0);
      std::uint16_t sum = 0;
      // The checksum is the XOR of the first ten 16-bit words. A bad checksum flips its lowest
      // bit.
      for (std::size_t i = 0; i < 20; i += 2) sum ^= static_cast<std::uint16_t>(out[i] | (out[i + 1] << 8));
      PutU16(out, goodChecksum ? sum : sum ^ 1);
    }
    // 9 header words, the records, and 3 for the end record.
    const std::uint32_t words = static_cast<std::uint32_t>(9 + records_.size() / 2 + 3);
    PutU16(out, 1);  // memory metafile
    PutU16(out, 9);
    PutU16(out, 0x0300);
    PutU32(out, words);
    // A zero 32-bit field and a zero 16-bit field then close the 9-word header.
    PutU16(out, static_cast<std::uint16_t>(objects_));
    PutU32(out, 0);
    PutU16(out, 0);
    out.insert(out.end(), records_.begin(), records_.end());
    // End record: 3 words, function 0.
    PutU32(out, 3);
    PutU16(out, 0);  // end of file
    return out;
  }

 private:
  int left_, top_, right_, bottom_, inch_, objects_;
  std::vector<std::uint8_t> records_;
};

// An enhanced metafile: frame in 0.01 mm, reference device, records.
class EmfBuilder {
 public:
  // The frame is in 0.01 mm, and the device size is given both in pixels and in millimetres. The
  // natural size is the frame scaled by pixels per millimetre: 10000 × 1280 / 32000 gives 400.
  EmfBuilder(int frameRight, int frameBottom, int devicePixelsX, int devicePixelsY, int deviceMmX, int deviceMmY)
      : frameRight_(frameRight), frameBottom_(frameBottom), pxX_(devicePixelsX), pxY_(devicePixelsY),
        mmX_(deviceMmX), mmY_(deviceMmY) {}

  // A record of 32-bit parameters.
  EmfBuilder& Record(std::uint32_t type, std::initializer_list<std::uint32_t> params) {
    // Record type, then the size in bytes: 8 plus 4 per parameter. count_ feeds the header's
    // record count.
    PutU32(records_, type);
    PutU32(records_, static_cast<std::uint32_t>(8 + params.size() * 4));
    for (std::uint32_t p : params) PutU32(records_, p);
    ++count_;
    return *this;
  }
  // Creates a brush at handle index; Select then refers to the same index.
  EmfBuilder& SolidBrush(std::uint32_t index, std::uint32_t colorRef) { return Record(39, {index, 0, colorRef, 0}); }
  EmfBuilder& Select(std::uint32_t index) { return Record(37, {index}); }
  EmfBuilder& Rectangle(int l, int t, int r, int b) {
    return Record(43, {std::uint32_t(l), std::uint32_t(t), std::uint32_t(r), std::uint32_t(b)});
  }

  // `declaredExtra` bytes more than written go into the header's byte count.
  std::vector<std::uint8_t> Bytes(std::uint32_t declaredExtra = 0) const {
    // The header is 88 bytes: type, size, bounds, frame, signature, version, total bytes, record
    // count, handles, reserved and zero fields, then the device size in pixels and millimetres.
    std::vector<std::uint8_t> out;
    PutU32(out, 1);
    PutU32(out, 88);
    for (int v : {0, 0, 100, 100}) PutU32(out, static_cast<std::uint32_t>(v));  // bounds
    for (int v : {0, 0, frameRight_, frameBottom_}) PutU32(out, static_cast<std::uint32_t>(v));
    PutU32(out, 0x464D4520);
    PutU32(out, 0x10000);
    // Total bytes: header, records and the 20-byte end record. declaredExtra makes the file claim
    // more bytes than it holds.
    PutU32(out, static_cast<std::uint32_t>(88 + records_.size() + 20) + declaredExtra);
    // Two more than count_, for the header and the end record.
    PutU32(out, count_ + 2);
    PutU16(out, 8);  // handles
    PutU16(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, static_cast<std::uint32_t>(pxX_));
    PutU32(out, static_cast<std::uint32_t>(pxY_));
    PutU32(out, static_cast<std::uint32_t>(mmX_));
    PutU32(out, static_cast<std::uint32_t>(mmY_));
    out.insert(out.end(), records_.begin(), records_.end());
    // End-of-file record: type 14 and size 20, then three 32-bit fields, the last repeating the
    // size.
    PutU32(out, 14);  // end of file
    PutU32(out, 20);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 20);
    return out;
  }

 private:
  int frameRight_, frameBottom_, pxX_, pxY_, mmX_, mmY_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> records_;
};

}  // namespace tintavo::test
