// LittleCMS, opened on the first colour conversion (image/lazy_library.h). A new
// cms* call needs one line here. Without the library every wrapper returns
// the library's own failure value (a null context, profile or transform),
// which the colour code already treats as "no colour engine".

#include <lcms2.h>

#include "image/lazy_library.h"

// Each line of this list yields, in its own order, one index in LcmsLibraryIndex, one name in
// LcmsLibraryNames and one wrapper, so index and name always match. Open stops at the first name
// the loaded file lacks, so one missing entry makes every wrapper here return its fallback. The
// parameter and argument lists are pasted into the wrapper as written, so the arguments must name
// the parameters in the same order. A void function such as cmsDeleteContext becomes a no-op when
// the library is missing.
#define TINTAVO_LCMS2_FUNCTIONS(X, L)                                                                        \
  X(L, cmsBuildGamma, cmsToneCurve*, (cmsContext context, cmsFloat64Number gamma), (context, gamma))        \
  X(L, cmsCloseProfile, cmsBool, (cmsHPROFILE profile), (profile))                                          \
  X(L, cmsCreateContext, cmsContext, (void* plugin, void* user), (plugin, user))                             \
  X(L, cmsCreateRGBProfileTHR, cmsHPROFILE,                                                                  \
    (cmsContext context, const cmsCIExyY* white, const cmsCIExyYTRIPLE* primaries, cmsToneCurve* const curves[3]), \
    (context, white, primaries, curves))                                                                     \
  X(L, cmsCreateTransformTHR, cmsHTRANSFORM,                                                                 \
    (cmsContext context, cmsHPROFILE input, cmsUInt32Number inputFormat, cmsHPROFILE output,                 \
     cmsUInt32Number outputFormat, cmsUInt32Number intent, cmsUInt32Number flags),                           \
    (context, input, inputFormat, output, outputFormat, intent, flags))                                      \
  X(L, cmsCreateLab4ProfileTHR, cmsHPROFILE, (cmsContext context, const cmsCIExyY* white), (context, white))  \
  X(L, cmsCreate_sRGBProfileTHR, cmsHPROFILE, (cmsContext context), (context))                               \
  X(L, cmsDeleteContext, void, (cmsContext context), (context))                                              \
  X(L, cmsDeleteTransform, void, (cmsHTRANSFORM transform), (transform))                                     \
  X(L, cmsDoTransform, void, (cmsHTRANSFORM transform, const void* input, void* output, cmsUInt32Number count), \
    (transform, input, output, count))                                                                       \
  X(L, cmsFreeToneCurve, void, (cmsToneCurve * curve), (curve))                                              \
  X(L, cmsGetColorSpace, cmsColorSpaceSignature, (cmsHPROFILE profile), (profile))                           \
  X(L, cmsGetContextUserData, void*, (cmsContext context), (context))                                        \
  X(L, cmsOpenProfileFromMemTHR, cmsHPROFILE, (cmsContext context, const void* bytes, cmsUInt32Number size), \
    (context, bytes, size))                                                                                  \
  X(L, cmsSaveProfileToMem, cmsBool, (cmsHPROFILE profile, void* bytes, cmsUInt32Number* size), (profile, bytes, size)) \
  X(L, cmsSetLogErrorHandlerTHR, void, (cmsContext context, cmsLogErrorHandlerFunction fn), (context, fn))

namespace tintavo::image {
// Expands to the index enum (16 entries), the name and address tables, the LcmsLibrary object and
// the 16 extern "C" wrappers. The wrappers keep the plain cms* link names despite the namespace.
// With constinit, the table and object are set up before any dynamic initialiser runs, so a
// wrapper called from another static initialiser still finds them. The first call of any wrapper
// resolves all 16 addresses at once.
TINTAVO_LAZY_LIBRARY(LcmsLibrary, TINTAVO_SONAME_lcms2, "LittleCMS", TINTAVO_LCMS2_FUNCTIONS)
}  // namespace tintavo::image
