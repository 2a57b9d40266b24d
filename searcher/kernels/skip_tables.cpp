#include "searcher/kernels/skip_tables.h"

SkipTablesRecord SkipTables;

void BuildSkipTables(const uint8_t*, int32_t) {}
