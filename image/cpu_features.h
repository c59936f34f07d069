#pragma once

// Instruction sets the vector paths use, asked of the processor the first
// time each is wanted. (The compiler's own feature test links a start-up
// routine that queries every feature in every process, even one that never
// reaches a vector path.)

namespace tintavo::image {

bool HasSsse3();
// AVX2 with the operating system saving the 256-bit registers.
bool HasAvx2();

}  // namespace tintavo::image
