// The camera raw formats, read by the raw codec module.
#include <cstdint>
#include <cstring>

#include "formats/tiff_structure/tiff_directory.h"
#include "formats/tiff_structure/tiff_tags.h"
#include "io/codec_module.h"
#include "io/file_types.h"
#include "io/format_descriptor.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

namespace tags = tiff_detail;

constexpr std::uint16_t kPhotometricCfa = 32803;
constexpr std::uint16_t kPhotometricLinearRaw = 34892;
constexpr std::uint16_t kTagCfaRepeatPatternDim = 33421;
constexpr std::uint16_t kTagCfaPattern = 33422;
// Cameras put a preview of at most a few hundred pixels a side in the first
// directory and the sensor data in a sub-directory or a later one.
constexpr std::int64_t kSmallFirstImage = 1024;

// Olympus ("IIRO", "MMOR", "IIRS") and Panasonic ("IIU", 0) raws carry
// their own words where TIFF has 42.
bool HasRawOnlyHeader(const std::uint8_t (&head)[4]) {
  static constexpr std::uint8_t kHeads[][4] = {
      {'I', 'I', 'R', 'O'}, {'M', 'M', 'O', 'R'}, {'I', 'I', 'R', 'S'}, {'I', 'I', 'U', 0}};
  for (const auto& h : kHeads)
    if (std::memcmp(head, h, sizeof h) == 0) return true;
  return false;
}

bool LooksLikeRaw(io::TIEStream& stream) {
  std::uint8_t head[4];
  if (!io::PeekBytes(stream, head, sizeof head)) return false;
  if (HasRawOnlyHeader(head)) return true;
  const bool tiff = (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42);
  if (!tiff) return false;
  tags::TIFFDirectory d;
  if (!tags::LoadFirstDirectory(stream, d, false)) return false;
  if (d.Has(tags::kTagDngVersion) || d.Has(kTagCfaRepeatPatternDim) || d.Has(kTagCfaPattern)) return true;
  const std::int64_t photometric = d.GetInt(tags::kTagPhotometric, -1);
  if (photometric == kPhotometricCfa || photometric == kPhotometricLinearRaw) return true;
  const bool small = d.GetInt(tags::kTagImageWidth, 0) < kSmallFirstImage &&
                     d.GetInt(tags::kTagImageLength, 0) < kSmallFirstImage;
  const bool subImages = d.Has(tags::kTagSubIFDs);
  if (!d.Has(tags::kTagMake)) return subImages && small;
  if (subImages || small) return true;
  // A camera's make over a large first image: a raw only with a later one.
  tags::TIFFDirectory chain;
  chain.ShareContext(d);
  stream.SetPosition(d.Base);
  const tags::TIFFHeader header = tags::ReadTIFFHeader(stream);
  int count = 0;
  chain.ReadDirectoryChain(-1, header.FirstOffset, count);
  return count > 1;
}

// Signs of a raw in a TIFF structure (or an Olympus or Panasonic header),
// from the first directory; only such files are shown to LibRaw by the
// decisive test, so a plain TIFF costs a directory read.
bool IsRawCandidate(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  bool found = false;
  try {
    found = LooksLikeRaw(stream);
  } catch (...) {
    found = false;
  }
  stream.SetPosition(start);
  return found;
}

// Every other camera file: only LibRaw can tell.
bool LibRawIdentifies(io::TIEStream& stream) { return io::ProbeThroughModule("raw", io::ftRAW, stream); }

}  // namespace

// A raw in a TIFF structure that LibRaw identifies is a raw whatever its
// name says: the TIFF reader would show its small preview as the picture.
// The decisive test (the candidate signs, then LibRaw) runs on every file
// load and, in content detection, before TIFF's own test; a candidate LibRaw
// does not identify stays a TIFF. Other raws are asked of LibRaw after every
// older test. A raw name on TIFF content stays with this reader.
extern const io::TIEFormatDescriptor kRAWFormat{
    .FileType = io::ftRAW,
    .Probe = IsRawCandidate,
    .ReadAhead = 8192,
    .Module = "raw",
    .ModuleProbe = true,
    .Detection = {{{.Rank = 85}, {.Rank = 400, .Test = LibRawIdentifies}}},
    .DecisiveProbe = true,
    .StructureOf = io::ftTIFF,
    .FullName = "Camera RAW",
    // The original list, then the names today's cameras and converters
    // write, all of which LibRaw reads.
    .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;"
                  "DNG;ARW;SRW;RW2;NRW;3FR;ERF;KDC;MEF;MOS;IIQ;RWL;CR3",
    .MimeTypes = "image/x-canon-crw;image/x-canon-cr2;image/x-nikon-nef;image/x-pentax-pef;image/x-fuji-raf;"
                 "image/x-sigma-x3f;image/x-olympus-orf;image/x-sony-srf;image/x-sony-sr2;image/x-minolta-mrw;"
                 "image/x-kodak-dcr;image/x-adobe-dng;image/x-sony-arw;image/x-samsung-srw;image/x-panasonic-rw2;"
                 "image/x-nikon-nrw;image/x-epson-erf;image/x-kodak-kdc;image/x-canon-cr3"};

}  // namespace tintavo::formats
