#include "common/grouped_decimal.h"

namespace common {

namespace {

// Writes the text from position 25 leftwards; with zeroPad the field is filled to 26 characters.
char* PlaceGroups(uint64_t value, GroupedDecimalBuffer& buffer, bool zeroPad) {
  buffer[kGroupedDecimalFieldWidth] = '\0';
  int position = kGroupedDecimalFieldWidth;
  int digitsPlaced = 0;
  do {
    if (digitsPlaced > 0 && digitsPlaced % 3 == 0) buffer[--position] = ',';
    buffer[--position] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digitsPlaced;
  } while (value != 0 || (zeroPad && position > 0));
  return buffer + position;
}

}  // namespace

const char* GroupedDecimal(uint64_t value, GroupedDecimalBuffer& buffer) { return PlaceGroups(value, buffer, false); }

const char* GroupedDecimalField(uint64_t value, GroupedDecimalBuffer& buffer) {
  return PlaceGroups(value, buffer, true);
}

}  // namespace common
