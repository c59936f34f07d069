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

}  // namespace tintavo::image
