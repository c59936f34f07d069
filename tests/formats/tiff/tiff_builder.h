#pragma once

// Builds small classic TIFF files byte by byte for reader tests: any tags
// (values laid out inline or after the header as the format says), pixel
// strips, several pages, and chains that point wherever a test wants.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tintavo::test {

struct TiffTag {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  // The values in file order (already in the file's byte order).
  std::vector<std::uint8_t> Value;
  // When set, Value is a blob written elsewhere and the entry holds its
  // offset (StripOffsets to pixel data, sub-directories …).
  bool OffsetToBlob = false;
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool bigEndian = false) : be_(bigEndian) {}

  std::vector<std::uint8_t> U16s(std::initializer_list<unsigned> values) const {
    std::vector<std::uint8_t> out;
    for (unsigned v : values) Put(out, v, 2);
    return out;
  }
  std::vector<std::uint8_t> U32s(std::initializer_list<std::uint32_t> values) const {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values) Put(out, v, 4);
    return out;
  }

  TiffTag Short(std::uint16_t tag, std::initializer_list<unsigned> values) const {
    return {tag, 3, static_cast<std::uint32_t>(values.size()), U16s(values)};
  }
  TiffTag Long(std::uint16_t tag, std::initializer_list<std::uint32_t> values) const {
    return {tag, 4, static_cast<std::uint32_t>(values.size()), U32s(values)};
  }
  TiffTag Rational(std::uint16_t tag, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) const {
    std::vector<std::uint8_t> out;
    for (auto [n, d] : values) Put(out, n, 4), Put(out, d, 4);
    return {tag, 5, static_cast<std::uint32_t>(values.size()), out};
  }
  TiffTag Ascii(std::uint16_t tag, const std::string& text, bool zero = true) const {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (zero) out.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(out.size()), out};
  }
  TiffTag Bytes(std::uint16_t tag, std::uint16_t type, std::vector<std::uint8_t> bytes) const {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    return {tag, type, n, std::move(bytes)};
  }
  // A LONG tag holding the offset of `blob` (pixel data of one strip, a
  // directory built with Directory()).
  TiffTag OffsetOf(std::uint16_t tag, std::vector<std::uint8_t> blob) const {
    TiffTag t{tag, 4, 1, std::move(blob)};
    t.OffsetToBlob = true;
    return t;
  }

  // One page: its tags; `next` overrides the next-directory offset (−1: the
  // following page, or 0 after the last). Returns the page number.
  int AddPage(std::vector<TiffTag> tags, std::int64_t next = -1) {
    pages_.push_back({std::move(tags), next});
    return static_cast<int>(pages_.size()) - 1;
  }

  // File offsets of the pages' directories, valid after Build().
  const std::vector<std::uint32_t>& DirectoryOffsets() const { return ifdOffsets_; }

  // With `next` overrides given as −2 − k, the next offset is directory k's
  // own offset (for cycles).
  std::vector<std::uint8_t> Build(std::uint16_t version = 42) {
    std::vector<std::uint8_t> out;
    out.push_back(be_ ? 'M' : 'I');
    out.push_back(be_ ? 'M' : 'I');
    Put(out, version, 2);
    Put(out, 0, 4);
    ifdOffsets_.assign(pages_.size(), 0);
    std::vector<std::size_t> nextFields(pages_.size());
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      auto& tags = pages_[p].Tags;
      // Values that do not fit in four bytes, and blobs, go before the directory.
      std::vector<std::uint32_t> where(tags.size(), 0);
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (!tags[i].OffsetToBlob && tags[i].Value.size() <= 4) continue;
        if (out.size() & 1) out.push_back(0);
        where[i] = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), tags[i].Value.begin(), tags[i].Value.end());
      }
      if (out.size() & 1) out.push_back(0);
      ifdOffsets_[p] = static_cast<std::uint32_t>(out.size());
      Put(out, static_cast<std::uint32_t>(tags.size()), 2);
      for (std::size_t i = 0; i < tags.size(); ++i) {
        const TiffTag& t = tags[i];
        Put(out, t.Tag, 2);
        Put(out, t.Type, 2);
        Put(out, t.Count, 4);
        if (t.OffsetToBlob || t.Value.size() > 4) {
          Put(out, where[i], 4);
        } else {
          std::vector<std::uint8_t> inline4 = t.Value;
          inline4.resize(4, 0);
          out.insert(out.end(), inline4.begin(), inline4.end());
        }
      }
      nextFields[p] = out.size();
      Put(out, 0, 4);
    }
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      std::int64_t next = pages_[p].Next;
      std::uint32_t value = 0;
      if (next == -1)
        value = p + 1 < pages_.size() ? ifdOffsets_[p + 1] : 0;
      else if (next <= -2)
        value = ifdOffsets_[static_cast<std::size_t>(-2 - next)];
      else
        value = static_cast<std::uint32_t>(next);
      Set(out, nextFields[p], value);
    }
    if (!pages_.empty()) Set(out, 4, ifdOffsets_[0]);
    return out;
  }

  void Put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) const {
    for (int i = 0; i < bytes; ++i) {
      const int shift = be_ ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  void Set(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) const {
    std::vector<std::uint8_t> b;
    Put(b, v, 4);
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)];
  }

 private:
  struct Page {
    std::vector<TiffTag> Tags;
    std::int64_t Next;
  };
  bool be_;
  std::vector<Page> pages_;
  std::vector<std::uint32_t> ifdOffsets_;
};

// The tags of a simple uncompressed strip picture.
inline std::vector<TiffTag> StripTags(const TiffBuilder& b, unsigned width, unsigned height, unsigned samples,
                                      unsigned bits, unsigned photometric, std::vector<std::uint8_t> pixels) {
  std::vector<TiffTag> tags = {b.Long(256, {width}), b.Long(257, {height}), b.Short(259, {1}),
                               b.Short(262, {photometric}), b.Short(277, {samples}),
                               b.Long(278, {height}), b.Long(279, {static_cast<std::uint32_t>(pixels.size())})};
  if (samples == 1) {
    tags.push_back(b.Short(258, {bits}));
  } else {
    std::vector<std::uint8_t> v;
    for (unsigned i = 0; i < samples; ++i) b.Put(v, bits, 2);
    tags.push_back(TiffTag{258, 3, samples, v});
  }
  tags.push_back(b.OffsetOf(273, std::move(pixels)));
  return tags;
}

}  // namespace tintavo::test
