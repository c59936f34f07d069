#pragma once

// File-type codes of the built-in types. Codes 1 to 29 are the registry's
// original types; codes from 30 up are formats this program adds. A format
// added later may define its code beside its reader instead, as long as no
// other descriptor uses it (the format list's test checks that).
namespace tintavo::image::file_types {

enum : int {
  ftTIFF = 1,
  ftGIF = 2,
  ftJPEG = 3,
  ftPCX = 4,
  ftBMP = 5,
  ftICO = 6,
  ftCUR = 7,
  ftPNG = 8,
  ftWMF = 9,
  ftEMF = 10,
  ftTGA = 11,
  ftPXM = 12,
  ftJP2 = 13,
  ftJ2K = 14,
  ftAVI = 15,
  ftWBMP = 16,
  ftPS = 17,
  ftPDF = 18,
  ftDCX = 19,
  ftRAW = 20,
  ftRawBitmap = 21,
  ftPSD = 24,
  ftIEV = 25,
  ftLYR = 26,
  ftALL = 27,
  ftDICOM = 28,
  ftHDP = 29,
  ftWEBP = 30,
  ftJXL = 31,
  ftHEIF = 32,
};

}  // namespace tintavo::image::file_types

// The parameters record names the types its groups describe; the loading
// front and the readers use the same codes as io::ftTIFF (io/file_types.h).
namespace tintavo::image {
using namespace file_types;
}  // namespace tintavo::image
