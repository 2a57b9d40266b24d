// The nine wildcards' rule read literally: the whole text must match the whole pattern. The
// inputs are the pattern and the line as the line loop hands them to the matcher, both
// lowercased (LowercaseAscii); the rule folds ordinary letters itself as well, so a caller that
// passes either case gets the same answer. No product code.
#pragma once

#include <string_view>

// pattern: 1 or more bytes, every byte of '*' '.' '`' '@' '^' '|' '#' '$' '~' a wildcard, no
// escape; text: any bytes, NUL and 0x80 and above included, possibly empty.
[[nodiscard]] bool ReferenceWildcardMatch(std::string_view pattern, std::string_view text);
