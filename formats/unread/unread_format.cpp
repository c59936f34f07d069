// Types the registry names although this program reads none of them: raw
// bitmaps (headerless rows, which only a caller who knows their layout can
// read), PostScript and PDF. Their entries keep the registry's original
// order and let callers register readers of their own.
#include "io/file_types.h"
#include "io/format_descriptor.h"

namespace tintavo::formats {

extern const io::TIEFormatDescriptor kRawBitmapFormat{
    .FileType = io::ftRawBitmap, .FullName = "Raw Bitmap", .Extensions = "", .Writable = true};

extern const io::TIEFormatDescriptor kPSFormat{
    .FileType = io::ftPS, .FullName = "PostScript Level 2", .Extensions = "PS;EPS", .Writable = true};

extern const io::TIEFormatDescriptor kPDFFormat{
    .FileType = io::ftPDF, .FullName = "Adobe PDF", .Extensions = "PDF", .Writable = true};

}  // namespace tintavo::formats
