#include "image/cmyk_transform.h"

#include <zlib.h>

#include <mutex>

#include "image/lcms_context.h"

namespace tintavo::image {

// The gzip file image/profiles/tintavo_cmyk.icc.gz, compiled in by the build.
extern const std::uint8_t kCmykProfileGz[];
extern const std::size_t kCmykProfileGzSize;

namespace {

// Far above any CMYK profile; stops a damaged blob from inflating without end.
constexpr std::size_t kMaxProfileBytes = std::size_t{4} << 20;

struct TCmykTransforms {
  TLcmsContext Context;
  TLcmsTransform ToBgr;
  TLcmsTransform FromBgr;
  bool Ready = false;
};

void Build(TCmykTransforms& t) {
  const std::vector<std::uint8_t> bytes = EmbeddedCmykProfile();
  if (bytes.empty() || t.Context.Get() == nullptr) return;
  cmsContext context = t.Context.Get();
  TLcmsProfile cmyk(cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  TLcmsProfile srgb(cmsCreate_sRGBProfileTHR(context));
  if (!cmyk || !srgb || cmsGetColorSpace(cmyk.get()) != cmsSigCmykData) return;
  // The _REV layouts read and write ink inverted, as the buffer stores it;
  // the sRGB side is in the buffer's blue, green, red order.
  constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;
  t.ToBgr.reset(cmsCreateTransformTHR(context, cmyk.get(), TYPE_CMYK_8_REV, srgb.get(), TYPE_BGR_8,
                                      INTENT_RELATIVE_COLORIMETRIC, kFlags));
  t.FromBgr.reset(cmsCreateTransformTHR(context, srgb.get(), TYPE_BGR_8, cmyk.get(), TYPE_CMYK_8_REV,
                                        INTENT_RELATIVE_COLORIMETRIC, kFlags));
  t.Ready = t.ToBgr && t.FromBgr;
}

// Built once; LittleCMS transforms keep no per-call state, so the workers
// of an asynchronous load share them.
const TCmykTransforms& Transforms() {
  static TCmykTransforms transforms;
  static std::once_flag once;
  std::call_once(once, [] { Build(transforms); });
  return transforms;
}

}  // namespace

std::vector<std::uint8_t> EmbeddedCmykProfile() {
  std::vector<std::uint8_t> out;
  z_stream z{};
  // 16 + window bits: the blob is a gzip file as gzip(1) writes it.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(kCmykProfileGz);
  z.avail_in = static_cast<uInt>(kCmykProfileGzSize);
  int status = Z_OK;
  while (status == Z_OK && out.size() < kMaxProfileBytes) {
    const std::size_t done = out.size();
    out.resize(done + 65536);
    z.next_out = out.data() + done;
    z.avail_out = 65536;
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(done + (65536 - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) out.clear();
  return out;
}

bool CmykTransformsAvailable() { return Transforms().Ready; }

bool TransformCmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count) {
  const TCmykTransforms& t = Transforms();
  if (!t.Ready) return false;
  if (count > 0) cmsDoTransform(t.ToBgr.get(), cmyk, bgr, static_cast<cmsUInt32Number>(count));
  return true;
}

bool TransformBgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count) {
  const TCmykTransforms& t = Transforms();
  if (!t.Ready) return false;
  if (count > 0) cmsDoTransform(t.FromBgr.get(), bgr, cmyk, static_cast<cmsUInt32Number>(count));
  return true;
}

}  // namespace tintavo::image
