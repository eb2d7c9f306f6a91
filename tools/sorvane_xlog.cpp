// sorvane-xlog: prints the compact-log batches of an NMEA capture in plain text, one batch a
// line. Reads the file named on the command line, or standard input; every other sentence
// is skipped, and a "PQKXL" sentence with a bad checksum is reported on standard error.
// A batch opens with its "VER," header; the pieces of one batch are joined.
#include <cstdio>
#include <cstring>
#include <string>

#include "protocols/nmea/nmea_scramble.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "usage: sorvane-xlog [capture.nmea]\n");
    return 2;
  }
  FILE* in = argc == 2 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) {
    std::fprintf(stderr, "sorvane-xlog: cannot open %s\n", argv[1]);
    return 1;
  }
  std::string batch;
  std::string line;
  unsigned lineNumber = 0;
  int bad = 0;
  auto flush = [&] {
    if (!batch.empty()) std::printf("%s\n", batch.c_str());
    batch.clear();
  };
  for (int c = std::fgetc(in);; c = std::fgetc(in)) {
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    ++lineNumber;
    const size_t at = line.find("$PQKXL,");
    if (at != std::string::npos) {
      char text[1024];
      const int n = QkNmeaXLogPayload(line.c_str() + at, static_cast<u32>(line.size() - at),
                                      text, sizeof(text));
      if (n < 0) {
        std::fprintf(stderr, "sorvane-xlog: line %u: %s\n", lineNumber,
                     n == -3 ? "checksum does not match" : "not a complete sentence");
        ++bad;
      } else {
        if (std::strncmp(text, "VER,", 4) == 0) flush();
        batch.append(text, static_cast<size_t>(n));
      }
    }
    line.clear();
    if (c == EOF) break;
  }
  flush();
  if (in != stdin) std::fclose(in);
  return bad == 0 ? 0 : 1;
}
