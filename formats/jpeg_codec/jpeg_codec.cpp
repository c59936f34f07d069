#include "formats/jpeg_codec/jpeg_codec.h"

#include <algorithm>
#include <cstring>

namespace tintavo::formats::jpeg_detail {
namespace {

JpegDecompressHandle& HandleOf(j_common_ptr info) {
  return *static_cast<JpegDecompressHandle*>(info->client_data);
}

JpegDecompressHandle& HandleOf(j_decompress_ptr info) {
  return *static_cast<JpegDecompressHandle*>(info->client_data);
}

// The message's template with its parameter placeholders shown as "?".
void KeepErrorText(JpegDecompressHandle& handle, int code) {
  const jpeg_error_mgr& err = handle.ErrorMgr;
  const char* text = nullptr;
  if (code > 0 && code <= err.last_jpeg_message && err.jpeg_message_table != nullptr)
    text = err.jpeg_message_table[code];
  std::size_t out = 0;
  for (const char* p = text; p != nullptr && *p != '\0' && out + 1 < sizeof handle.ErrorText; ++p) {
    if (*p == '%') {
      // Skip flags, width and length up to the conversion letter.
      while (p[1] != '\0' && std::strchr("0123456789.-+ #hlzj", p[1]) != nullptr) ++p;
      if (p[1] != '\0') ++p;
      handle.ErrorText[out++] = '?';
      continue;
    }
    handle.ErrorText[out++] = *p;
  }
  handle.ErrorText[out] = '\0';
}

// Every library error fails the read. "Too few scanlines" comes from
// jpeg_finish_decompress after a caller stopped early on purpose (MaxRows);
// it only marks the read as failed, but it still leaves through the jump:
// libjpeg does not allow error_exit to return.
[[noreturn]] void ErrorExit(j_common_ptr info) {
  JpegDecompressHandle& handle = HandleOf(info);
  handle.ErrorCode = info->err->msg_code;
  *handle.Aborting = true;
  if (handle.ErrorCode != JERR_TOO_LITTLE_DATA) KeepErrorText(handle, handle.ErrorCode);
  std::longjmp(handle.Jump, 1);
}

// Level −1 is a warning (corrupt data, extraneous bytes, data ending early);
// higher levels are trace messages and are dropped.
void EmitMessage(j_common_ptr info, int level) {
  if (level != -1) return;
  JpegDecompressHandle& handle = HandleOf(info);
  ++handle.WarningCount;
  handle.WarningCode = info->err->msg_code;
}

// The library's texts never reach the user.
void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = '\0'; }

void ResetErrorMgr(j_common_ptr info) {
  JpegDecompressHandle& handle = HandleOf(info);
  handle.WarningCount = 0;
  handle.WarningCode = 0;
  info->err->num_warnings = 0;
  info->err->msg_code = 0;
}

void InitSource(j_decompress_ptr info) { HandleOf(info).StartOfFile = true; }

// Reads from the stream without letting an exception into the library's
// frames; the exception is kept for the reader to raise later.
std::int64_t ReadStream(JpegDecompressHandle& handle) noexcept {
  try {
    return handle.Stream->Read(handle.Buffer.get(), static_cast<std::int64_t>(kSourceBufferSize));
  } catch (...) {
    handle.StreamError = std::current_exception();
    return -1;
  }
}

void SkipStream(JpegDecompressHandle& handle, long count) noexcept {
  try {
    handle.Stream->Seek(count, io::TSeekOrigin::Current);
  } catch (...) {
    handle.StreamError = std::current_exception();
  }
}

boolean FillInputBuffer(j_decompress_ptr info) {
  JpegDecompressHandle& handle = HandleOf(info);
  std::int64_t count = ReadStream(handle);
  if (handle.StreamError) ERREXIT(info, JERR_FILE_READ);
  if (count <= 0) {
    // An empty stream is a failure in itself; later, the missing rest of the
    // data becomes an end-of-image marker and the codec fills in the image.
    if (handle.StartOfFile) *handle.Aborting = true;
    handle.EndedEarly = true;
    WARNMS(info, JWRN_JPEG_EOF);
    handle.Buffer[0] = 0xFF;
    handle.Buffer[1] = JPEG_EOI;
    count = 2;
  }
  handle.SourceMgr.next_input_byte = handle.Buffer.get();
  handle.SourceMgr.bytes_in_buffer = static_cast<std::size_t>(count);
  handle.StartOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  JpegDecompressHandle& handle = HandleOf(info);
  jpeg_source_mgr& source = handle.SourceMgr;
  if (static_cast<std::size_t>(count) <= source.bytes_in_buffer) {
    source.next_input_byte += count;
    source.bytes_in_buffer -= static_cast<std::size_t>(count);
    return;
  }
  // Past the buffer: move the stream on; the next fill reads from there.
  count -= static_cast<long>(source.bytes_in_buffer);
  source.next_input_byte += source.bytes_in_buffer;
  source.bytes_in_buffer = 0;
  SkipStream(handle, count);
  if (handle.StreamError) ERREXIT(info, JERR_FILE_READ);
}

void TermSource(j_decompress_ptr) {}

void ProgressMonitor(j_common_ptr info) {
  if (!info->is_decompressor) return;
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxScans) ERREXIT(info, JERR_NOTIMPL);
}

}  // namespace

JpegDecompressHandle::JpegDecompressHandle(bool* aborting)
    : Aborting(aborting), Buffer(new JOCTET[kSourceBufferSize]) {
  jpeg_std_error(&ErrorMgr);
  ErrorMgr.error_exit = ErrorExit;
  ErrorMgr.emit_message = EmitMessage;
  ErrorMgr.output_message = OutputMessage;
  ErrorMgr.format_message = FormatMessage;
  ErrorMgr.reset_error_mgr = ResetErrorMgr;

  SourceMgr.init_source = InitSource;
  SourceMgr.fill_input_buffer = FillInputBuffer;
  SourceMgr.skip_input_data = SkipInputData;
  SourceMgr.resync_to_restart = jpeg_resync_to_restart;
  SourceMgr.term_source = TermSource;

  ProgressMgr.progress_monitor = ProgressMonitor;

  Info.err = &ErrorMgr;
  Info.client_data = this;
}

JpegDecompressHandle::~JpegDecompressHandle() {
  if (Created) jpeg_destroy_decompress(&Info);
}

void JpegDecompressHandle::SetStream(io::TIEStream* stream) {
  Stream = stream;
  SourceMgr.next_input_byte = Buffer.get();
  SourceMgr.bytes_in_buffer = 0;
  StartOfFile = true;
}

bool GuardedCreate(JpegDecompressHandle& handle) {
  if (setjmp(handle.Jump) != 0) return false;
  jpeg_CreateDecompress(&handle.Info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
  handle.Created = true;
  handle.Info.src = &handle.SourceMgr;
  handle.Info.progress = &handle.ProgressMgr;
  handle.Info.mem->max_memory_to_use = kMaxCodecMemory;
  return true;
}

bool GuardedSaveMarkers(JpegDecompressHandle& handle) {
  if (setjmp(handle.Jump) != 0) return false;
  jpeg_save_markers(&handle.Info, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&handle.Info, JPEG_APP0 + m, 0xFFFF);
  return true;
}

bool GuardedReadHeader(JpegDecompressHandle& handle, bool requireImage) {
  if (setjmp(handle.Jump) != 0) return false;
  jpeg_read_header(&handle.Info, requireImage ? TRUE : FALSE);
  return true;
}

bool GuardedStartDecompress(JpegDecompressHandle& handle) {
  if (setjmp(handle.Jump) != 0) return false;
  jpeg_start_decompress(&handle.Info);
  return true;
}

bool GuardedReadScanline(JpegDecompressHandle& handle, JSAMPROW row, JDIMENSION& rows) {
  rows = 0;
  if (setjmp(handle.Jump) != 0) return false;
  rows = jpeg_read_scanlines(&handle.Info, &row, 1);
  return true;
}

bool GuardedFinishDecompress(JpegDecompressHandle& handle) {
  if (setjmp(handle.Jump) != 0) return false;
  jpeg_finish_decompress(&handle.Info);
  return true;
}

}  // namespace tintavo::formats::jpeg_detail
