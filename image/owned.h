#pragma once

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace tintavo::image {

// Hands an object back to the C library that made it, through the library's
// own release function. Most take the object (`heif_context_free(context)`);
// FFmpeg's take the owner's address and clear it (`av_frame_free(&frame)`),
// and are called that way when the object itself does not fit.
template <auto Free>
struct TFreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    if (object == nullptr) return;
    if constexpr (std::is_invocable_v<decltype(Free), T*>) {
      Free(object);
    } else {
      Free(&object);
    }
  }
};

// An object of a C library owned until scope exit:
// `TOwned<heif_context, heif_context_free>`.
template <class T, auto Free>
using TOwned = std::unique_ptr<T, TFreeWith<Free>>;

// Memory from malloc or calloc. The standard library's functions may not have
// their address taken, so TFreeWith names this one instead of std::free.
inline void FreeMallocated(void* memory) noexcept { std::free(memory); }

}  // namespace tintavo::image
