/*
 * Builds a DICOM byte stream in one vector, appending each element in call order. The constructor
 * optionally writes a zero preamble and "DICM", then the transfer syntax element (0002,0010), so
 * callers add every other element afterwards in file order. All numbers go out little endian
 * through Word and Dword. Header chooses the 32-bit or 16-bit length form from the VR, and Bytes
 * returns what has been written so far.
 */
#pragma once

// Writes small DICOM files in code: explicit VR little endian elements,
// optional preamble and meta group, native or encapsulated pixel data.
#include <cstdint>
#include <string>
#include <vector>

namespace tintavo::test {

class DicomWriter {
 public:
  explicit DicomWriter(const std::string& transferSyntax, bool preamble = true) {
    if (preamble) {
      // The preamble is 128 zero bytes followed by "DICM"; without it the data set starts at byte
      // 0 with the transfer syntax element.
      bytes_.assign(128, 0);
      Append("DICM");
    }
    std::string ts = transferSyntax;
    // A UID is padded with a NUL rather than the space Text would add: the 19-character
    // "1.2.840.10008.1.2.1" becomes 20 bytes, so Text adds nothing.
    if (ts.size() % 2) ts.push_back('\0');
    Text(0x0002, 0x0010, "UI", ts);
  }

  void U16(std::uint16_t g, std::uint16_t e, std::uint16_t v) {
    Header(g, e, "US", 2);
    Word(v);
  }
  // An element of 16-bit values (US with several values, OW tables).
  void Words(std::uint16_t g, std::uint16_t e, const char* vr, const std::vector<std::uint16_t>& values) {
    Header(g, e, vr, static_cast<std::uint32_t>(values.size() * 2));
    for (std::uint16_t v : values) Word(v);
  }
  void Text(std::uint16_t g, std::uint16_t e, const char* vr, std::string text) {
    // Odd text gets a trailing space so every element stays even, e.g. "4" is written as "4 " with
    // length 2.
    if (text.size() % 2) text.push_back(' ');
    Header(g, e, vr, static_cast<std::uint32_t>(text.size()));
    Append(text);
  }
  // The usual description of a gray or colour picture.
  void Picture(int columns, int rows, int bits, int stored, int samples, const std::string& photometric,
               int pixelRepresentation = 0) {
    U16(0x0028, 0x0002, static_cast<std::uint16_t>(samples));
    Text(0x0028, 0x0004, "CS", photometric);
    U16(0x0028, 0x0010, static_cast<std::uint16_t>(rows));
    U16(0x0028, 0x0011, static_cast<std::uint16_t>(columns));
    U16(0x0028, 0x0100, static_cast<std::uint16_t>(bits));
    U16(0x0028, 0x0101, static_cast<std::uint16_t>(stored));
    U16(0x0028, 0x0103, static_cast<std::uint16_t>(pixelRepresentation));
  }
  void NativePixels(const std::vector<std::uint8_t>& data) {
    Header(0x7FE0, 0x0010, "OB", static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void NativeWords(const std::vector<std::uint16_t>& data) {
    std::vector<std::uint8_t> b;
    for (std::uint16_t w : data) {
      b.push_back(static_cast<std::uint8_t>(w & 0xFF));
      b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    NativePixels(b);
  }
  // Encapsulated pixel data: an offset table (raw entries) and fragments.
  void Encapsulated(const std::vector<std::uint32_t>& offsets, const std::vector<std::vector<std::uint8_t>>& items,
                    bool delimit = true) {
    // The length is undefined (0xFFFFFFFF). The first item is the offset table, four bytes per
    // entry, so an empty list gives an item of length 0.
    Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    Tag(0xFFFE, 0xE000);
    Dword(static_cast<std::uint32_t>(offsets.size() * 4));
    for (std::uint32_t o : offsets) Dword(o);
    for (const auto& item : items) {
      Tag(0xFFFE, 0xE000);
      // Each fragment is one item whose length is its exact size, with no padding added.
      Dword(static_cast<std::uint32_t>(item.size()));
      bytes_.insert(bytes_.end(), item.begin(), item.end());
    }
    if (delimit) {
      // This is the sequence delimitation item; with delimit false the data simply ends after the
      // last fragment.
      Tag(0xFFFE, 0xE0DD);
      Dword(0);
    }
  }
  void Raw(const std::vector<std::uint8_t>& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  void Append(const std::string& s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void Word(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void Dword(std::uint32_t v) {
    Word(static_cast<std::uint16_t>(v & 0xFFFF));
    Word(static_cast<std::uint16_t>(v >> 16));
  }
  void Tag(std::uint16_t g, std::uint16_t e) {
    Word(g);
    Word(e);
  }
  void Header(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t length) {
    Tag(g, e);
    bytes_.push_back(static_cast<std::uint8_t>(vr[0]));
    bytes_.push_back(static_cast<std::uint8_t>(vr[1]));
    const std::string v(vr);
    // These VRs take two reserved zero bytes and a 32-bit length; every other VR takes a 16-bit
    // length right after its two letters.
    if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
      Word(0);
      Dword(length);
    } else {
      Word(static_cast<std::uint16_t>(length));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace tintavo::test
