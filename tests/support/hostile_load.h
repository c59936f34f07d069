#pragma once

#include <cstdint>
#include <string>

#include "image/limits.h"

namespace tintavo::test {

// What a load of a hostile file did, through the loading front.
struct HostileLoad {
  bool Aborting = false;
  image::TIEFailureKind Kind = image::TIEFailureKind::None;
  std::string Text;
  // The record's size and the buffer's: they must agree.
  int RecordWidth = 0;
  int RecordHeight = 0;
  int BufferWidth = 0;
  int BufferHeight = 0;
  // How far the load raised the process's peak resident memory.
  std::int64_t PeakGrowth = 0;
};

// Loads `path` (image `index` of it) through the front with default limits.
HostileLoad LoadHostile(const std::string& path, int index = 0);

// "A few hundred MiB": what no hostile file may make a load use (with room
// for the sanitizers' shadow memory).
inline constexpr std::int64_t kHostileMemoryBudget = std::int64_t(512) << 20;

}  // namespace tintavo::test
