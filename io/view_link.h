#pragma once

#include <functional>

#include "image/bitmap.h"
#include "image/layers.h"
#include "image/pixel_format.h"

namespace tintavo::io {

// What the loading front needs of an image view. The Qt view implements it;
// the core never sees Qt.
class TIEViewLink {
 public:
  virtual ~TIEViewLink() = default;

  // The buffer readers fill: the view's own.
  virtual image::TIEBitmap& ViewBuffer() = 0;
  // The image changed: recompute the layout, repaint, raise the image-change event.
  virtual void ViewImageChanged() = 0;
  // Resolution of the shown image (applied inside the view's update lock).
  virtual void ViewSetDpi(int dpiX, int dpiY) = 0;
  virtual void ViewSetBackground(image::TColor color) = 0;
  // Progress in percent and the end of an operation, on the view's thread.
  virtual void ViewProgress(int percent) = 0;
  virtual void ViewFinishWork() = 0;
  // True on the thread that owns the view.
  virtual bool IsViewThread() const = 0;
  // Runs `task` later on the view's thread (workers post their updates).
  virtual void PostToViewThread(std::function<void()> task) = 0;
  // The view's layers, which layered formats fill when asked to return
  // their layers; null for a view that shows one image only.
  virtual image::TIELayerList* ViewLayers() { return nullptr; }
};

}  // namespace tintavo::io
