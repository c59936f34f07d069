#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image/icc.h"
#include "image/limits.h"
#include "image/params/avi.h"
#include "image/params/bmp.h"
#include "image/params/dicom.h"
#include "image/params/exif.h"
#include "image/params/gif.h"
#include "image/params/heif.h"
#include "image/params/hdphoto.h"
#include "image/params/ico.h"
#include "image/params/jpeg.h"
#include "image/params/jpeg2000.h"
#include "image/params/jxl.h"
#include "image/params/metadata.h"
#include "image/params/pcx.h"
#include "image/params/png.h"
#include "image/params/psd.h"
#include "image/params/pxm.h"
#include "image/params/raw.h"
#include "image/params/tga.h"
#include "image/params/tiff.h"
#include "image/params/webp.h"
#include "image/pixel_format.h"

namespace tintavo::image {

// What the parameters record needs of its owner (the loading front): the
// resolution goes on to an attached view, and the owner's current image size
// seeds Width and Height.
class TIOParamsOwner {
 public:
  virtual ~TIOParamsOwner() = default;
  virtual void ParamsDpiXChanged(int dpi) = 0;
  virtual void ParamsDpiYChanged(int dpi) = 0;
  virtual bool ParamsOwnerImageSize(int& width, int& height) = 0;
};

// The common block, in its order.
struct TIOCommonParams {
  TIOParamsOwner* Owner = nullptr;
  int BitsPerSample = 8;
  std::string FileName;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
  int DpiX = 96;
  int DpiY = 96;
  int FileType = 0;
  int ImageIndex = 0;
  int ImageCount = 0;
  bool WantExifThumbnail = false;
  bool HeaderlessResource = false;
  bool AdjustOrientation = false;
  int SourceWidth = 0;
  int SourceHeight = 0;
  // What a load may build; set by the caller, kept across loads.
  TIELimits Limits;
  // Why the last load failed (Kind None after a success). Cleared when a
  // load starts; the flag Aborting stays the one test of failure.
  TIEFailure Failure;

  // Owner is a link, not a fact about the file.
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"BitsPerSample", &TIOCommonParams::BitsPerSample},
        TIOField{"FileName", &TIOCommonParams::FileName},
        TIOField{"SamplesPerPixel", &TIOCommonParams::SamplesPerPixel},
        TIOField{"Width", &TIOCommonParams::Width},
        TIOField{"Height", &TIOCommonParams::Height},
        TIOField{"DpiX", &TIOCommonParams::DpiX},
        TIOField{"DpiY", &TIOCommonParams::DpiY},
        TIOField{"FileType", &TIOCommonParams::FileType},
        TIOField{"ImageIndex", &TIOCommonParams::ImageIndex},
        TIOField{"ImageCount", &TIOCommonParams::ImageCount},
        TIOField{"WantExifThumbnail", &TIOCommonParams::WantExifThumbnail},
        TIOField{"HeaderlessResource", &TIOCommonParams::HeaderlessResource},
        TIOField{"AdjustOrientation", &TIOCommonParams::AdjustOrientation},
        TIOField{"SourceWidth", &TIOCommonParams::SourceWidth},
        TIOField{"SourceHeight", &TIOCommonParams::SourceHeight},
        TIOField{"Limits", &TIOCommonParams::Limits},
        TIOField{"Failure", &TIOCommonParams::Failure},
    };
  }
};

// Every format group; a reader's group is one header under image/params/ and
// one entry in this list.
template <class... Groups>
struct TIOParamsGroups : Groups... {
  void ResetGroups() { (Groups::ResetGroup(), ...); }
  void ResetGroupsForLoad() { (Groups::ResetGroupForLoad(), ...); }
  // Calls visit(group) for every group, in the list's order.
  template <class Visit>
  void ForEachGroup(Visit&& visit) const {
    (visit(static_cast<const Groups&>(*this)), ...);
  }
};
using TIOFormatGroups =
    TIOParamsGroups<TIOTiffGroup, TIOGifGroup, TIOPcxGroup, TIOJpegGroup, TIOBmpGroup, TIOIcoGroup,
                    TIOPngGroup, TIODicomGroup, TIOTgaGroup, TIOPxmGroup, TIOExifGroup, TIOMetadataGroup,
                    TIOPsdGroup, TIORawGroup, TIOJ2000Group, TIOHdpGroup, TIOAviGroup, TIOWebpGroup,
                    TIOJxlGroup, TIOHeifGroup>;

// Everything known about the image file besides its pixels.
class TIOParamsVals : public TIOCommonParams, public TIOFormatGroups {
 public:
  explicit TIOParamsVals(TIOParamsOwner* owner = nullptr);
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  bool NativePixelFormat = false;
  std::vector<TRGB> ColorMap;
  int ColorMapCount = 0;

  // The common block and the record's own fields after the groups. The
  // colour table itself is not listed: ColorMapCount says how large it is.
  static constexpr auto Fields() {
    return std::tuple_cat(TIOCommonParams::Fields(),
                          std::tuple{TIOField{"NativePixelFormat", &TIOParamsVals::NativePixelFormat},
                                     TIOField{"ColorMapCount", &TIOParamsVals::ColorMapCount}});
  }

  void SetDpiX(int value);
  void SetDpiY(int value);
  void SetDpiXFloat(double value);
  void SetDpiYFloat(double value);
  void SetImageIndex(int value);
  void SetImageCount(int value);
  void SetAdjustOrientation(bool value);
  void SetWantExifThumbnail(bool value);
  void SetOrientation(int value);

  void SetColorMap(const TRGB* entries, int count);
  void FreeColorMap();

  TIEICC& InputProfile();
  TIEICC& OutputProfile();
  TIEICC& DefaultProfile();
  bool HasInputProfile() const { return inputProfile_.has_value(); }
  // The input profile without creating it: null when the file carried none.
  const TIEICC* InputProfileIfAny() const { return inputProfile_ ? &*inputProfile_ : nullptr; }

  void ResetAll();
  void ResetForLoad();
  // Copies every field and list; the owner link stays.
  void Assign(const TIOParamsVals& source);

 private:
  std::optional<TIEICC> inputProfile_;
  std::optional<TIEICC> outputProfile_;
  std::optional<TIEICC> defaultProfile_;
};

}  // namespace tintavo::image
