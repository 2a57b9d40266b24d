/* Reference count for the fuzzy workloads of compare.sh: the number of lines of FILE whose
 * Levenshtein distance to STRING is at most BOUND, by the full Wagner-Fischer table with no
 * shortcut. A line is the bytes before a line feed, less one carriage return right before it;
 * bytes are compared exactly (no case folding). Only lines of 1 to 126 bytes after that
 * removal are candidates; an unterminated last line is not a line. This is the searcher's
 * contract for the fuzzy regime, written independently and as plainly as possible.
 * Usage: levenshtein_count BOUND STRING FILE   -> prints the count on standard output. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { LongestLine = 126 };

static int Distance(const unsigned char* a, int n, const unsigned char* b, int m) {
  static int table[LongestLine + 1][LongestLine + 1];
  for (int i = 0; i <= n; ++i) table[i][0] = i;
  for (int j = 0; j <= m; ++j) table[0][j] = j;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= m; ++j) {
      int best = table[i - 1][j - 1] + (a[i - 1] != b[j - 1]);
      if (table[i - 1][j] + 1 < best) best = table[i - 1][j] + 1;
      if (table[i][j - 1] + 1 < best) best = table[i][j - 1] + 1;
      table[i][j] = best;
    }
  }
  return table[n][m];
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: levenshtein_count BOUND STRING FILE\n");
    return 1;
  }
  long bound = atol(argv[1]);
  const unsigned char* string = (const unsigned char*)argv[2];
  int stringLength = (int)strlen(argv[2]);
  if (stringLength > LongestLine) {
    fprintf(stderr, "levenshtein_count: STRING longer than %d bytes\n", LongestLine);
    return 1;
  }
  int fd = open(argv[3], O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    fprintf(stderr, "levenshtein_count: cannot open %s\n", argv[3]);
    return 1;
  }
  size_t size = (size_t)info.st_size;
  const unsigned char* text = size ? mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0) : NULL;
  if (size && text == MAP_FAILED) {
    fprintf(stderr, "levenshtein_count: cannot map %s\n", argv[3]);
    return 1;
  }
  unsigned long long matches = 0, fatalLines = 0;
  size_t start = 0;
  while (start < size) {
    const unsigned char* feed = memchr(text + start, '\n', size - start);
    if (feed == NULL) break; /* unterminated last line */
    size_t end = (size_t)(feed - text);
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length == LongestLine + 1 && text[end - 1] != '\r') ++fatalLines;
    long difference = (long)length - stringLength;
    if (difference < 0) difference = -difference;
    /* The empty raw line (a bare line feed) is no candidate; a lone CR is the empty line. */
    if (end > start && length <= LongestLine && difference <= bound &&
        Distance(text + start, (int)length, string, stringLength) <= bound)
      ++matches;
    start = end + 1;
  }
  if (fatalLines)
    fprintf(stderr,
            "levenshtein_count: %llu lines of exactly 127 bytes without CR "
            "(the searcher stops on them)\n",
            fatalLines);
  printf("%llu\n", matches);
  return 0;
}
