// tintavo-cli: the loading front without a window, for scripts and for
// running every reader end to end.
//   info FILE [--index N]             the parameters record as JSON
//   decode FILE OUT.png|OUT.pam [--index N]
//   pick FILE X Y                     what the window shows for that pixel
// Exit status: 0 success, 1 load failed, 2 usage, 3 exception.

#include <png.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "tools/pick_values.h"

namespace {

using tintavo::image::TIEBitmap;
using tintavo::io::TImageIO;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitException = 3;

// Loads like the window does: into a device-bitmap buffer, so the pixels are
// the ones the window would show and pick.
bool Load(TImageIO& io, TIEBitmap& buffer, const std::string& file, int index) {
  buffer.SetLocation(tintavo::image::ieTBitmap);
  io.Params().SetImageIndex(index);
  io.LoadFile(file);
  if (io.Aborting()) {
    std::cerr << "文件加载失败!" << file << "\n";
    return false;
  }
  return true;
}

nlohmann::json InfoJson(TImageIO& io, TIEBitmap& buffer) {
  auto& p = io.Params();
  nlohmann::json j;
  j["FileName"] = p.FileName;
  j["FileType"] = p.FileType;
  if (const auto* entry = tintavo::io::FindByCode(p.FileType)) j["FormatName"] = entry->FullName;
  j["Width"] = p.Width;
  j["Height"] = p.Height;
  j["SourceWidth"] = p.SourceWidth;
  j["SourceHeight"] = p.SourceHeight;
  j["BitsPerSample"] = p.BitsPerSample;
  j["SamplesPerPixel"] = p.SamplesPerPixel;
  j["DpiX"] = p.DpiX;
  j["DpiY"] = p.DpiY;
  j["ImageIndex"] = p.ImageIndex;
  j["ImageCount"] = p.ImageCount;
  j["ColorMapCount"] = p.ColorMapCount;
  j["PixelFormat"] = static_cast<int>(buffer.PixelFormat());
  j["BufferWidth"] = buffer.Width();
  j["BufferHeight"] = buffer.Height();
  j["HasAlpha"] = buffer.HasAlphaPlane();
  j["Aborting"] = io.Aborting();
  nlohmann::json group;
  switch (p.FileType) {
    case tintavo::io::ftGIF:
      group["GifVersion"] = p.GifVersion;
      group["GifComments"] = p.GifComments;
      break;
    case tintavo::io::ftPNG:
      group["PngTextKeys"] = p.PngTextKeys;
      group["PngTextValues"] = p.PngTextValues;
      break;
    case tintavo::io::ftPXM:
      group["PxmComments"] = p.PxmComments;
      break;
    case tintavo::io::ftJPEG: {
      nlohmann::json markers = nlohmann::json::array();
      for (const auto& m : p.JpegMarkers) markers.push_back({{"Type", m.Type}, {"Length", m.Data.size()}});
      group["JpegMarkers"] = markers;
      break;
    }
    default:
      break;
  }
  if (!group.empty()) j["Group"] = group;
  return j;
}

// The buffer as 8-bit RGB(A) rows, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  bool alpha = false;
  std::vector<unsigned char> pixels;
};

RgbaImage ToRgba(TIEBitmap& buffer) {
  TIEBitmap copy;
  copy.SetLocation(tintavo::image::ieInMemory);
  copy.Assign(buffer);
  copy.ChangePixelFormat(tintavo::image::ie24RGB);
  RgbaImage out;
  out.width = copy.Width();
  out.height = copy.Height();
  TIEBitmap* alpha = buffer.HasAlphaPlane() ? buffer.AlphaPlane() : nullptr;
  out.alpha = alpha != nullptr;
  const int channels = out.alpha ? 4 : 3;
  out.pixels.resize(std::size_t(out.width) * out.height * channels);
  for (int y = 0; y < out.height; ++y) {
    const unsigned char* row = copy.Scanline(y);
    const unsigned char* a = alpha && y < alpha->Height() ? alpha->Scanline(y) : nullptr;
    const bool oneBit = alpha && alpha->PixelFormat() == tintavo::image::ie1g;
    unsigned char* o = &out.pixels[std::size_t(y) * out.width * channels];
    for (int x = 0; x < out.width; ++x, o += channels) {
      o[0] = row[3 * x + 2], o[1] = row[3 * x + 1], o[2] = row[3 * x];
      if (out.alpha) {
        unsigned char v = 255;
        if (a != nullptr && x < alpha->Width()) v = oneBit ? ((a[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0) : a[x];
        o[3] = v;
      }
    }
  }
  return out;
}

bool WritePam(const RgbaImage& img, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", img.width, img.height,
               img.alpha ? 4 : 3, img.alpha ? "RGB_ALPHA" : "RGB");
  const bool ok = std::fwrite(img.pixels.data(), 1, img.pixels.size(), f) == img.pixels.size();
  return std::fclose(f) == 0 && ok;
}

bool WritePng(const RgbaImage& img, const std::string& path) {
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(img.width);
  out.height = static_cast<png_uint_32>(img.height);
  out.format = img.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_file(&out, path.c_str(), 0, img.pixels.data(), 0, nullptr) != 0;
  png_image_free(&out);
  return ok;
}

int Run(int argc, char** argv) {
  CLI::App app{"Tintavo command-line tool: load an image the way the window does."};
  app.require_subcommand(1);
  std::string file, out;
  int index = 0, x = 0, y = 0;

  auto* info = app.add_subcommand("info", "print the parameters record as JSON");
  info->add_option("FILE", file)->required();
  info->add_option("--index", index, "image, page or frame (0 = first)");

  auto* decode = app.add_subcommand("decode", "write the loaded image as PNG or PAM");
  decode->add_option("FILE", file)->required();
  decode->add_option("OUT", out, "OUT.png or OUT.pam")->required();
  decode->add_option("--index", index, "image, page or frame (0 = first)");

  auto* pick = app.add_subcommand("pick", "print what the window shows for one pixel");
  pick->add_option("FILE", file)->required();
  pick->add_option("X", x)->required();
  pick->add_option("Y", y)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (decode->parsed()) {
    const std::string lower = out.size() >= 4 ? out.substr(out.size() - 4) : "";
    if (lower != ".png" && lower != ".pam" && lower != ".PNG" && lower != ".PAM") {
      std::cerr << "OUT must end in .png or .pam\n";
      return kExitUsage;
    }
  }

  TImageIO io;
  TIEBitmap& buffer = *io.Buffer();
  try {
    if (!Load(io, buffer, file, index)) {
      if (info->parsed()) std::cout << InfoJson(io, buffer).dump(2) << "\n";
      return kExitLoadFailed;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return kExitException;
  }

  if (info->parsed()) {
    std::cout << InfoJson(io, buffer).dump(2) << "\n";
  } else if (decode->parsed()) {
    const RgbaImage img = ToRgba(buffer);
    const bool pam = out.size() >= 4 && (out.substr(out.size() - 4) == ".pam" || out.substr(out.size() - 4) == ".PAM");
    if (!(pam ? WritePam(img, out) : WritePng(img, out))) {
      std::cerr << "cannot write " << out << "\n";
      return kExitException;
    }
  } else if (pick->parsed()) {
    const auto* device = buffer.DeviceBitmap();
    const std::int32_t color = device ? device->CanvasPixel(x, y) : -1;
    if (color < 0) {
      std::cerr << "(" << x << ", " << y << ") lies outside the image\n";
      return kExitUsage;
    }
    const auto v = tintavo::tools::PickValues(static_cast<std::uint32_t>(color));
    nlohmann::json j{{"Value", v.Value}, {"R", v.R}, {"G", v.G}, {"B", v.B},
                     {"H", v.H},         {"S", v.S}, {"V", v.V}};
    std::cout << j.dump() << "\n";
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
