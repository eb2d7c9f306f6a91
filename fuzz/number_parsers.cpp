// Feeds arbitrary text to the string and number parsers of configuration and protocol text:
// every parser must stop at the terminator, never crash, and keep to its result codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/string.h"
#include "common/time.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Codes the parsers may give: success, -1 (overflow), -3 (before week 0), -9 (unknown
// duration unit), -18 (junk).
bool KnownCode(int rc) { return rc == 0 || rc == -1 || rc == -3 || rc == -9 || rc == -18; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at its terminator; a copy with the terminator right after the data makes
  // any read past the end visible to the address sanitizer.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* s = text.data();

  u32 v32 = 0;
  Check(KnownCode(QkStringToU32(s, &v32)));
  u16 v16 = 0;
  Check(KnownCode(QkStringToU16(s, &v16)));
  u8 v8 = 0;
  Check(KnownCode(QkStringToU8(s, &v8)));
  s32 i32 = 0;
  Check(KnownCode(QkStringToS32(s, &i32)));
  u64 v64 = 0;
  Check(KnownCode(QkStringToU64(s, &v64)));
  float f = 0;
  Check(KnownCode(QkStringToFloat(s, &f)));
  double d = 0;
  Check(KnownCode(QkStringToDouble(s, &d)));

  TQkAgpsTime t{};
  Check(KnownCode(QkStringToGpsTime(s, &t)));
  Check(t.seconds < kQkSecondsPerWeek && t.nanoseconds < kQkNanosecondsPerSecond);
  char printed[34];
  Check(QkStringGpsTimeToString(t, printed) == 0);

  // The tokenizer modifies the text in place and must put every character back.
  std::vector<char> work = text;
  TQkStringTokenizer tokenizer;
  Check(QkStringTokenizerInit(&tokenizer, work.data(), ", \t", "'\"") == 0);
  char* token = nullptr;
  int rc = 0;
  for (size_t guard = 0; guard <= size + 1 && (rc = QkStringTokenizerNext(&tokenizer, &token)) == 0;
       ++guard) {
    Check(token >= work.data() && token <= work.data() + size);
  }
  Check(rc == -8 || rc == -9);
  Check(work == text);
  return 0;
}
