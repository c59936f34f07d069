#pragma once

#include <lcms2.h>

#include <memory>
#include <string>

#include "image/owned.h"

namespace tintavo::image {

// A LittleCMS context of our own: the library's messages go to LastError
// instead of a process-wide handler, so concurrent users never share one and
// a rejected profile can say why.
class TLcmsContext {
 public:
  TLcmsContext() : context_(cmsCreateContext(nullptr, this)) {
    if (context_ != nullptr) cmsSetLogErrorHandlerTHR(context_, &Log);
  }
  ~TLcmsContext() {
    if (context_ != nullptr) cmsDeleteContext(context_);
  }
  TLcmsContext(const TLcmsContext&) = delete;
  TLcmsContext& operator=(const TLcmsContext&) = delete;

  cmsContext Get() const { return context_; }
  const std::string& LastError() const { return lastError_; }

 private:
  static void Log(cmsContext context, cmsUInt32Number, const char* text) {
    auto* self = static_cast<TLcmsContext*>(cmsGetContextUserData(context));
    if (self != nullptr && text != nullptr && self->lastError_.empty()) self->lastError_ = text;
  }

  cmsContext context_;
  std::string lastError_;
};

using TLcmsProfile = TOwned<void, cmsCloseProfile>;
using TLcmsTransform = TOwned<void, cmsDeleteTransform>;

// One 8-bit pixel through a transform whose input is TYPE_GRAY_DBL (`gray`)
// or TYPE_RGB_DBL, into `out` (three doubles). A gray profile's pixels fill
// all three channels alike: any other colour is not one of them, and gives
// false.
inline bool TransformPixel(cmsHTRANSFORM transform, bool gray, int r, int g, int b, double out[3]) {
  if (gray) {
    if (r != g || g != b) return false;
    const double in = g / 255.0;
    cmsDoTransform(transform, &in, out, 1);
  } else {
    const double in[3] = {r / 255.0, g / 255.0, b / 255.0};
    cmsDoTransform(transform, in, out, 1);
  }
  return true;
}

}  // namespace tintavo::image
