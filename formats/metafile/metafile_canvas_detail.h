#pragma once

// What the canvas's files share: the radius bound, colour and surface
// helpers. Private to formats/metafile.

#include <cairo.h>

#include <cstdint>
#include <memory>

#include "image/owned.h"
#include "image/pixel_format.h"

namespace tintavo::formats::metafile_detail {

// Cairo flattens arcs by their device radius: radii past this are cut so
// that a forged record cannot ask for millions of segments.
constexpr double kMaxRadius = 1 << 18;
// The tallest text drawn, in device pixels: far past any raster side, and
// under the 65536 pixels FreeType can size a face to.
constexpr double kMaxTextSize = 1 << 15;

inline void SetColor(cairo_t* cr, TColor c) {
  cairo_set_source_rgb(cr, image::ColorRed(c) / 255.0, image::ColorGreen(c) / 255.0, image::ColorBlue(c) / 255.0);
}

// The surface shared, or null when Cairo could not make it (and then freed).
inline std::shared_ptr<cairo_surface_t> ShareSurface(cairo_surface_t* s) {
  if (s == nullptr) return nullptr;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<cairo_surface_t>(s, image::TFreeWith<cairo_surface_destroy>{});
}

}  // namespace tintavo::formats::metafile_detail
