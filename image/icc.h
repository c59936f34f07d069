#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tintavo::image {

// An ICC profile held as its raw bytes.
class TIEICC {
 public:
  const std::vector<std::uint8_t>& Raw() const { return raw_; }
  void LoadFromBuffer(const std::uint8_t* bytes, std::size_t count) {
    raw_.assign(bytes, bytes + count);
    isSRGB_ = false;
    IsApplied = false;
    Note.clear();
  }
  void AssignSRGB() {
    raw_.clear();
    isSRGB_ = true;
    Note.clear();
  }
  void Clear() {
    raw_.clear();
    isSRGB_ = false;
    IsApplied = false;
    Note.clear();
  }
  bool IsSRGB() const { return isSRGB_; }
  bool IsValid() const { return isSRGB_ || raw_.size() >= 128; }

  // Set once the profile has been applied to the pixels.
  bool IsApplied = false;
  // Why the colour service does not use this profile; empty while it is
  // usable or untried.
  std::string Note;

 private:
  std::vector<std::uint8_t> raw_;
  bool isSRGB_ = false;
};

}  // namespace tintavo::image
