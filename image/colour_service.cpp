#include "image/colour_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "image/lcms_context.h"

namespace tintavo::image {
namespace {

// Profiles whose transforms are kept; a picker session meets few.
constexpr std::size_t kCachedProfiles = 8;

// One profile's transform to sRGB, or why there is none. The context owns
// the transform's allocations, so it is declared first and dies last.
struct TProfileTransform {
  TLcmsContext Context;
  TLcmsTransform Transform;
  bool Gray = false;
  std::string Rejection;
};

struct TCacheEntry {
  std::uint64_t Hash = 0;
  std::vector<std::uint8_t> Bytes;
  std::shared_ptr<const TProfileTransform> Transform;
};

std::uint64_t ContentHash(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

std::shared_ptr<const TProfileTransform> Build(const std::vector<std::uint8_t>& bytes) {
  auto result = std::make_shared<TProfileTransform>();
  cmsContext context = result->Context.Get();
  auto reject = [&](const char* why) {
    result->Rejection = "colour profile ignored: ";
    result->Rejection += result->Context.LastError().empty() ? why : result->Context.LastError();
    return result;
  };
  if (context == nullptr) return reject("no colour engine");
  TLcmsProfile input(cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!input) return reject("not a readable ICC profile");
  // The signature is four bytes of the file: kept as a number, since most
  // of its values are none of the enumeration's.
  const auto space = static_cast<std::uint32_t>(cmsGetColorSpace(input.get()));
  if (space != cmsSigRgbData && space != cmsSigGrayData) return reject("it describes neither RGB nor gray");
  TLcmsProfile srgb(cmsCreate_sRGBProfileTHR(context));
  if (!srgb) return reject("no sRGB profile");
  result->Gray = space == cmsSigGrayData;
  // Floating point without the optimiser: one colour at a time needs no
  // speed, and the values then match LittleCMS's own reference calculator.
  result->Transform.reset(cmsCreateTransformTHR(context, input.get(), result->Gray ? TYPE_GRAY_DBL : TYPE_RGB_DBL,
                                                srgb.get(), TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                                cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  if (!result->Transform) return reject("no transform to sRGB can be built from it");
  return result;
}

// The transform of a profile, built on first use and kept by content.
std::shared_ptr<const TProfileTransform> TransformFor(const std::vector<std::uint8_t>& bytes) {
  static std::mutex mutex;
  static std::list<TCacheEntry> cache;  // most recently used first
  const std::uint64_t hash = ContentHash(bytes);
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->Hash == hash && it->Bytes == bytes) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().Transform;
      }
    }
  }
  // Built outside the lock: a large profile takes a while, and two threads
  // building the same one waste only time.
  std::shared_ptr<const TProfileTransform> built = Build(bytes);
  std::lock_guard lock(mutex);
  cache.push_front(TCacheEntry{hash, bytes, built});
  if (cache.size() > kCachedProfiles) cache.pop_back();
  return built;
}

std::uint8_t ToByte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

std::optional<TSrgbColor> ToSrgb(const TIOParamsVals& params, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const TIEICC* profile = params.InputProfileIfAny();
  if (profile == nullptr) return std::nullopt;
  if (profile->IsSRGB()) return TSrgbColor{r, g, b};
  if (!profile->IsValid()) return std::nullopt;
  const std::shared_ptr<const TProfileTransform> t = TransformFor(profile->Raw());
  if (!t->Transform) return std::nullopt;
  double out[3] = {};
  if (!TransformPixel(t->Transform.get(), t->Gray, r, g, b, out)) return std::nullopt;
  return TSrgbColor{ToByte(out[0]), ToByte(out[1]), ToByte(out[2])};
}

void CheckInputProfile(TIOParamsVals& params) {
  const TIEICC* present = params.InputProfileIfAny();
  if (present == nullptr || present->IsSRGB() || present->Raw().empty()) return;
  TIEICC& profile = params.InputProfile();
  if (!profile.IsValid()) {
    profile.Note = "colour profile ignored: shorter than an ICC header";
    return;
  }
  profile.Note = TransformFor(profile.Raw())->Rejection;
}

std::vector<std::uint8_t> ProfileFromPngChunks(const TPngColourChunks& chunks) {
  std::vector<std::uint8_t> bytes;
  // Gammas beyond these make curves LittleCMS cannot invert sensibly.
  if (!(chunks.Gamma >= 0.01 && chunks.Gamma <= 100.0)) return bytes;
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  const bool sensible = chunks.HasChromaticities &&
                        std::ranges::all_of(std::initializer_list<double>{chunks.WhiteX, chunks.RedX, chunks.GreenX,
                                                                          chunks.BlueX},
                                            [](double v) { return v >= 0.0 && v <= 1.0; }) &&
                        std::ranges::all_of(std::initializer_list<double>{chunks.WhiteY, chunks.RedY, chunks.GreenY,
                                                                          chunks.BlueY},
                                            [](double v) { return v > 0.0 && v <= 1.0; });
  if (chunks.HasChromaticities && !sensible) return bytes;
  if (sensible) {
    white = {chunks.WhiteX, chunks.WhiteY, 1.0};
    primaries = {{chunks.RedX, chunks.RedY, 1.0}, {chunks.GreenX, chunks.GreenY, 1.0}, {chunks.BlueX, chunks.BlueY, 1.0}};
  }
  TLcmsContext context;
  if (context.Get() == nullptr) return bytes;
  // The file stores light ^ Gamma; the profile's curve decodes it.
  cmsToneCurve* curve = cmsBuildGamma(context.Get(), 1.0 / chunks.Gamma);
  if (curve == nullptr) return bytes;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  TLcmsProfile profile(cmsCreateRGBProfileTHR(context.Get(), &white, &primaries, curves));
  cmsFreeToneCurve(curve);
  if (!profile) return bytes;
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return bytes;
  bytes.resize(size);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) bytes.clear();
  return bytes;
}

}  // namespace tintavo::image
