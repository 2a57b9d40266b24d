#include "searcher/kernels/exact_kernel.h"

const uint8_t* Harpoon_Quadruplet_7Longstep(const uint8_t*, const uint8_t*, uint32_t, uint32_t) { return nullptr; }
