#include "searcher/kernels/wildcard_match.h"

bool WildcardMatch(const uint8_t*, int32_t, const uint8_t*, int32_t) { return false; }
