/*
 * Fills the parameters with a raw file's metadata, read from an in-memory copy of the file. When
 * FindTIFFHeader finds a TIFF header, the TIFF thumbnail reader does the work. Otherwise the file
 * is walked as a CIFF heap. TCiffWalk::Heap reads each heap's entry table, copies texts and the
 * image size into the parameters, recurses into sub-heaps, and gathers JPEG candidates and two
 * arrays of shorts. Finish must come after the walk: it decodes the chosen JPEG and packs the
 * arrays into a maker note.
 */
#include "formats/raw/raw_metadata.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/metadata/embedded_tiff.h"
#include "io/stream.h"

namespace tintavo::formats::raw_detail {
namespace {

constexpr char kCiffSignature[] = "HEAPCCDR";
// Two bytes of byte-order mark, a 32-bit header length and the 8-byte signature; shorter files are
// not walked.
constexpr int kCiffHeaderBytes = 14;
// Each entry is a 16-bit type followed by a 32-bit size and a 32-bit offset from the heap's start,
// or by eight bytes of data that take the place of those two.
constexpr int kCiffEntryBytes = 10;
// This caps the count of a single table; the entry budget bounds the whole walk.
constexpr int kCiffMaxEntries = 256;
// Sub-heaps may point at each other or at themselves: the walk stops after
// this many entries in all and this many heaps deep.
constexpr int kCiffEntryBudget = 4096;
constexpr int kCiffMaxDepth = 8;
// Entry types keep their data in the entry itself when this bit is set.
constexpr std::uint16_t kCiffInEntry = 0x4000;
constexpr std::uint16_t kCiffTypeMask = 0x3FFF;
constexpr std::uint16_t kMakerNoteShort = 3;

// An embedded JPEG found in the heap; a Size of 0 means none has been kept yet.
struct TCiffJpeg {
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  int Width = 0;
  int Height = 0;
};

// One walk over one file. The entry budget, the best thumbnail candidate and the two short arrays
// build up across every recursive Heap call until Finish.
class TCiffWalk {
 public:
  TCiffWalk(std::span<const std::uint8_t> file, bool littleEndian, image::TIOParamsVals& params)
      : file_(file), little_(littleEndian), params_(params) {}

  // The last four bytes of a heap hold the offset of its entry table, counted from the heap's
  // start; the table is a 16-bit count followed by the entries. Example: a heap at 26 that ends at
  // 1000 and whose last word is 900 has its table at 926, and its entries must end by 1000.
  void Heap(std::int64_t start, std::int64_t end, int depth) {
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(file_.size()));
    if (depth > kCiffMaxDepth || start < 0 || end - start < 4) return;
    const std::int64_t table = start + U32(end - 4);
    if (table < start || table + 2 > end) return;
    const int count = std::min<int>(U16(table), kCiffMaxEntries);
    for (int i = 0; i < count; ++i) {
      // Counts entries over all heaps, so a sub-heap that points at itself stops once the budget
      // runs out, even while it is still within the depth limit.
      if (--budget_ < 0) return;
      const std::int64_t entry = table + 2 + std::int64_t(i) * kCiffEntryBytes;
      if (entry + kCiffEntryBytes > end) return;
      const std::uint16_t type = U16(entry);
      std::int64_t size = U32(entry + 2);
      std::int64_t at = start + U32(entry + 6);
      if (type & kCiffInEntry) {
        at = entry + 2;
        size = 8;
      }
      // Past the file's end nothing more is read. Otherwise the size is cut to what the file
      // holds, so Text, Shorts and the JPEG subspan stay inside the file.
      if (at > static_cast<std::int64_t>(file_.size())) return;
      size = std::min<std::int64_t>(size, static_cast<std::int64_t>(file_.size()) - at);
      switch (type & kCiffTypeMask) {
        case 0x0805:
          params_.ExifImageDescription = Text(at, size);
          break;
        case 0x080A: {
          params_.ExifMake = Text(at, size);
          // Make and model sit back to back, each ended by a zero byte. For "Canon\0Canon X\0"
          // with size 14, the make is 5 bytes long and the model starts 6 bytes in.
          const std::int64_t next = at + static_cast<std::int64_t>(params_.ExifMake.size()) + 1;
          params_.ExifModel = next < at + size ? Text(next, at + size - next) : std::string();
          break;
        }
        case 0x080B:
          params_.ExifSoftware = Text(at, size);
          break;
        case 0x102D:
          Shorts(at, size, cameraSettings_);
          break;
        case 0x102A:
          Shorts(at, size, shotInfo_);
          break;
        case 0x1810:
          // Two 32-bit values, width then height; shorter data leaves the size unset.
          if (size >= 8) {
            params_.ExifPixelXDimension = static_cast<int>(U32(at));
            params_.ExifPixelYDimension = static_cast<int>(U32(at + 4));
          }
          break;
        case 0x2007:
        case 0x2008:
          Candidate(at, size);
          break;
        case 0x2800:
        case 0x2807:
        case 0x3000:
        case 0x3002:
        case 0x3003:
        case 0x3004:
        case 0x300A:
        case 0x300B:
          // A sub-heap spans exactly its entry's data, one level deeper.
          Heap(at, at + size, depth + 1);
          break;
        default:
          break;
      }
    }
  }

  void Finish() {
    // Cleared first, so a thumbnail set before this walk does not survive a walk that finds no
    // decodable JPEG.
    params_.ExifThumbnail.reset();
    if (best_.Size > 0) {
      auto thumbnail = std::make_unique<image::TIEBitmap>();
      thumbnail->SetLocation(image::ieInMemory);
      if (LoadJpeg(best_, thumbnail.get()) && !thumbnail->IsEmpty()) params_.ExifThumbnail = std::move(thumbnail);
    }
    // When neither array was seen, the maker note is left as it was.
    if (cameraSettings_.empty() && shotInfo_.empty()) return;
    params_.ExifMakerNote.Clear();
    params_.ExifMakerNote.LittleEndian = little_;
    params_.ExifMakerNote.Data = MakerNote();
  }

 private:
  std::uint16_t U16(std::int64_t at) const {
    // A read outside the file yields 0 instead of failing, and U32 inherits this.
    if (at < 0 || at + 2 > static_cast<std::int64_t>(file_.size())) return 0;
    const std::uint8_t* p = file_.data() + at;
    return little_ ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  std::uint32_t U32(std::int64_t at) const {
    const std::uint32_t a = U16(at), b = U16(at + 2);
    return little_ ? a | b << 16 : a << 16 | b;
  }
  std::string Text(std::int64_t at, std::int64_t size) const {
    if (size <= 0) return {};
    const char* p = reinterpret_cast<const char*>(file_.data() + at);
    // Stops at the first zero byte within size.
    return std::string(p, strnlen(p, static_cast<std::size_t>(size)));
  }
  void Shorts(std::int64_t at, std::int64_t size, std::vector<std::uint16_t>& out) const {
    out.clear();
    for (std::int64_t i = 0; i + 2 <= size; i += 2) out.push_back(U16(at + i));
  }
  // Decodes the JPEG at jpeg.Offset. A null bitmap asks only for its header, in preview mode, into
  // a scratch bitmap. Either way the size it finds lands in width_ and height_; a throw or an
  // abort counts as failure.
  bool LoadJpeg(const TCiffJpeg& jpeg, image::TIEBitmap* bitmap) {
    io::TIEMemoryStream stream(file_.subspan(static_cast<std::size_t>(jpeg.Offset), static_cast<std::size_t>(jpeg.Size)));
    bool aborting = false;
    io::TIEProgressRec progress;
    progress.Aborting = &aborting;
    image::TIOParamsVals temp;
    // Keeps the caller's limits on this decode.
    temp.Limits = params_.Limits;
    image::TIEBitmap scratch;
    try {
      JPEGReadStream(stream, bitmap != nullptr ? *bitmap : scratch, temp, progress, bitmap == nullptr);
    } catch (...) {
      return false;
    }
    if (aborting) return false;
    width_ = temp.Width;
    height_ = temp.Height;
    return true;
  }
  void Candidate(std::int64_t at, std::int64_t size) {
    if (size <= 0) return;
    TCiffJpeg jpeg{at, size, 0, 0};
    if (!LoadJpeg(jpeg, nullptr) || width_ <= 0 || height_ <= 0) return;
    jpeg.Width = width_;
    jpeg.Height = height_;
    // The first decodable candidate is kept, and a later one replaces it only when it is smaller
    // on both sides. 1536×1024 then 160×120 keeps 160×120; 160×120 then 200×100 also keeps
    // 160×120.
    if (best_.Size == 0 || (jpeg.Width < best_.Width && jpeg.Height < best_.Height)) best_ = jpeg;
  }
  // A maker-note directory of SHORT entries, tag 1 (camera settings) and
  // tag 4 (shot information), offsets from the directory's start.
  std::vector<std::uint8_t> MakerNote() const {
    std::vector<std::pair<std::uint16_t, const std::vector<std::uint16_t>*>> tags;
    if (!cameraSettings_.empty()) tags.push_back({1, &cameraSettings_});
    if (!shotInfo_.empty()) tags.push_back({4, &shotInfo_});
    std::vector<std::uint8_t> out;
    auto put16 = [&](std::uint32_t v) {
      if (little_) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      } else {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
      }
    };
    auto put32 = [&](std::uint32_t v) {
      if (little_) {
        put16(v & 0xFFFF);
        put16(v >> 16);
      } else {
        put16(v >> 16);
        put16(v & 0xFFFF);
      }
    };
    // The directory holds the count, 12 bytes per entry and the next-directory word, and the value
    // arrays follow it. With 40 and 20 values the directory takes 30 bytes, tag 1's data sits at
    // 30 and tag 4's at 110.
    const std::uint32_t directoryBytes = 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
    std::uint32_t dataAt = directoryBytes;
    put16(static_cast<std::uint32_t>(tags.size()));
    for (const auto& [tag, values] : tags) {
      put16(tag);
      put16(kMakerNoteShort);
      put32(static_cast<std::uint32_t>(values->size()));
      // Up to two shorts fit in the entry's four-byte value field and need no offset.
      if (values->size() <= 2) {
        put16(values->empty() ? 0 : (*values)[0]);
        put16(values->size() < 2 ? 0 : (*values)[1]);
      } else {
        put32(dataAt);
        dataAt += static_cast<std::uint32_t>(values->size()) * 2;
      }
    }
    put32(0);
    // The arrays are written in the same order their offsets were handed out.
    for (const auto& [tag, values] : tags)
      if (values->size() > 2)
        for (std::uint16_t v : *values) put16(v);
    return out;
  }

  std::span<const std::uint8_t> file_;
  bool little_;
  image::TIOParamsVals& params_;
  int budget_ = kCiffEntryBudget;
  TCiffJpeg best_;
  // The size from the last LoadJpeg, which Candidate reads.
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint16_t> cameraSettings_;
  std::vector<std::uint16_t> shotInfo_;
};

}  // namespace

void ReadRawMetadata(std::span<const std::uint8_t> file, image::TIOParamsVals& params) {
  io::TIEMemoryStream stream(file);
  // A negative result means no TIFF header was found; when one is found, the CIFF walk is skipped.
  const std::int64_t header = FindTIFFHeader(stream);
  if (header >= 0) {
    stream.SetPosition(header);
    ReadTIFFThumbnail(stream, params);
    return;
  }
  if (file.size() < kCiffHeaderBytes) return;
  const bool little = file[0] == 'I' && file[1] == 'I';
  const bool big = file[0] == 'M' && file[1] == 'M';
  if (!little && !big && std::memcmp(file.data() + 6, kCiffSignature, 8) != 0) return;
  // Any file not marked MM is read as little-endian.
  TCiffWalk walk(file, !big, params);
  const std::uint32_t a = big ? (file[2] << 8 | file[3]) : (file[2] | file[3] << 8);
  const std::uint32_t b = big ? (file[4] << 8 | file[5]) : (file[4] | file[5] << 8);
  // The 32-bit header length at byte 2, read in the file's byte order, is where the root heap
  // starts. Bytes 1A 00 00 00 in a little-endian file give 26.
  const std::int64_t headerLength = big ? (std::int64_t(a) << 16 | b) : (std::int64_t(b) << 16 | a);
  walk.Heap(headerLength, static_cast<std::int64_t>(file.size()), 0);
  walk.Finish();
}

}  // namespace tintavo::formats::raw_detail
