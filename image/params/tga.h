#pragma once

#include <ctime>
#include <string>

#include "image/params/fields.h"
#include "image/pixel_format.h"

namespace tintavo::image {

// A calendar date and time of day as Targa extension areas store it.
struct TTgaDateTime {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  friend bool operator==(const TTgaDateTime&, const TTgaDateTime&) = default;

  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"Year", &TTgaDateTime::Year},     TIOField{"Month", &TTgaDateTime::Month},
        TIOField{"Day", &TTgaDateTime::Day},       TIOField{"Hour", &TTgaDateTime::Hour},
        TIOField{"Minute", &TTgaDateTime::Minute}, TIOField{"Second", &TTgaDateTime::Second},
    };
  }

  // Today at midnight, local time.
  static TTgaDateTime Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    TTgaDateTime d;
    if (localtime_r(&now, &local) != nullptr) {
      d.Year = local.tm_year + 1900;
      d.Month = local.tm_mon + 1;
      d.Day = local.tm_mday;
    }
    return d;
  }
};

// TGA group. The extension fields take their defaults at the start of every
// TGA read and are then replaced by what the file's extension area holds.
struct TIOTgaGroup {
  int TgaXOrigin = 0;
  int TgaYOrigin = 0;
  std::string TgaImageId;
  bool TgaCompressed = false;
  bool TgaGrayscale = false;
  std::string TgaAuthor;
  std::string TgaJobName;
  TTgaDateTime TgaDate = TTgaDateTime::Today();
  TColor TgaKeyColor = 0;
  double TgaAspectRatio = 1.0;
  double TgaGamma = 2.2;

  void ResetGroup() { *this = TIOTgaGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {ftTGA};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"TgaXOrigin", &TIOTgaGroup::TgaXOrigin},
        TIOField{"TgaYOrigin", &TIOTgaGroup::TgaYOrigin},
        TIOField{"TgaImageId", &TIOTgaGroup::TgaImageId},
        TIOField{"TgaCompressed", &TIOTgaGroup::TgaCompressed},
        TIOField{"TgaGrayscale", &TIOTgaGroup::TgaGrayscale},
        TIOField{"TgaAuthor", &TIOTgaGroup::TgaAuthor},
        TIOField{"TgaJobName", &TIOTgaGroup::TgaJobName},
        TIOField{"TgaDate", &TIOTgaGroup::TgaDate},
        TIOField{"TgaKeyColor", &TIOTgaGroup::TgaKeyColor},
        TIOField{"TgaAspectRatio", &TIOTgaGroup::TgaAspectRatio},
        TIOField{"TgaGamma", &TIOTgaGroup::TgaGamma},
    };
  }
};

}  // namespace tintavo::image
