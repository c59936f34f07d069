#pragma once

// The glue between the reader and libjpeg: the decompression object with its
// stream source, error handler and scan guard, and the guarded calls into the
// library. libjpeg reports errors by longjmp, so every call that can fail goes
// through a Guarded… function whose setjmp frame holds no C++ object with a
// destructor; the decompression object itself is owned by JpegDecompressHandle.

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs size_t and FILE first
#include <exception>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#include "io/stream.h"

namespace tintavo::formats::jpeg_detail {

// Bytes the source asks of the stream per fill. Every 4 KiB of a fresh
// buffer costs a page fault the first time it fills, which for a small file
// outweighs the few extra reads a smaller buffer makes on a large one.
constexpr std::size_t kSourceBufferSize = 16 * 1024;
// Progressive files with more scans than this are refused: each scan costs a
// full pass over the coefficients, and a few kilobytes of tiny scans could
// otherwise keep the decoder busy for minutes.
constexpr int kMaxScans = 1000;
// Largest working memory the codec may take for its coefficient arrays.
constexpr long kMaxCodecMemory = 2L * 1024 * 1024 * 1024;

class JpegDecompressHandle {
 public:
  // `aborting` is the failure flag errors and an empty stream set.
  explicit JpegDecompressHandle(bool* aborting);
  ~JpegDecompressHandle();
  JpegDecompressHandle(const JpegDecompressHandle&) = delete;
  JpegDecompressHandle& operator=(const JpegDecompressHandle&) = delete;

  // Points the source at `stream` and drops whatever the buffer held.
  void SetStream(io::TIEStream* stream);

  jpeg_decompress_struct Info{};
  jpeg_error_mgr ErrorMgr{};
  jpeg_source_mgr SourceMgr{};
  jpeg_progress_mgr ProgressMgr{};
  std::jmp_buf Jump{};
  bool Created = false;

  bool* Aborting;
  int WarningCount = 0;
  int WarningCode = 0;
  // The data ran out before the scan ended: the codec finished the picture
  // from what it had (warnings after that one may follow).
  bool EndedEarly = false;
  // The library's code and text of the error that ended decoding, if any.
  int ErrorCode = 0;
  char ErrorText[JMSG_LENGTH_MAX] = {};

  io::TIEStream* Stream = nullptr;
  std::unique_ptr<JOCTET[]> Buffer;
  bool StartOfFile = true;
  // An exception a stream raised inside a source callback. It is kept here,
  // the codec is stopped with an error, and the reader raises it again once
  // the decompression object is cleaned up.
  std::exception_ptr StreamError;
};

// Each returns false when the library raised an error (Aborting is set then).
bool GuardedCreate(JpegDecompressHandle& handle);
bool GuardedSaveMarkers(JpegDecompressHandle& handle);
bool GuardedReadHeader(JpegDecompressHandle& handle, bool requireImage);
bool GuardedStartDecompress(JpegDecompressHandle& handle);
// Reads one row; `rows` gets the number delivered (0 or 1).
bool GuardedReadScanline(JpegDecompressHandle& handle, JSAMPROW row, JDIMENSION& rows);
bool GuardedFinishDecompress(JpegDecompressHandle& handle);

}  // namespace tintavo::formats::jpeg_detail
