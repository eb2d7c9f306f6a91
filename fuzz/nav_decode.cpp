// Feeds arbitrary differential bits and qualities (bit 0 and the upper bits of each input byte)
// to the navigation-message decoders: subframe search and HOW check, subframe merging over
// receptions, page extraction and the HOW merge. Bits and qualities live in arrays of exactly
// the input's length, so any read past them shows; every call must end in a result code and
// leave the merge record's counts and accumulators within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tracking/how_merge.h"
#include "tracking/nav_almanac.h"
#include "tracking/nav_merge.h"
#include "tracking/nav_words.h"
#include "fuzz_support.h"

namespace {

struct TState {
  std::unique_ptr<TQkNavBitBuffer[]> buffers{new TQkNavBitBuffer[kQkMergeBuffers]};
  std::unique_ptr<TQkSubframeMergeRecord> merge = std::make_unique<TQkSubframeMergeRecord>();
  std::unique_ptr<TQkHowMergeStore> store = std::make_unique<TQkHowMergeStore>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096 + 4) return 0;
  static TState state;  // receptions accumulate across inputs, as they do per satellite
  const u8 mode = data[0];
  const u16 howIn = static_cast<u16>(data[1] | (data[2] & 1) << 8);
  const s32 n = static_cast<s32>(size - 3);
  std::vector<u8> diff(data + 3, data + size);
  std::vector<u8> q(diff.size());
  for (size_t i = 0; i < diff.size(); ++i) {
    q[i] = static_cast<u8>((diff[i] >> 1) % 121);
    diff[i] &= 1u;
  }
  const TQkDecodeLimits limits = kQkDecodeLimitsDefault;
  TQkNavBitBuffer* b = &state.buffers[0];

  TQkAgpsTime t{};
  s16 offset = 0;
  u8 id = 0, as = 0, minQ = 0;
  const int rc = SpSvExtractHOW(b, SpSvDataMemSize(), &limits, TQkAgpsTime{}, diff.data(), q.data(),
                                n, &t, &offset, &id, &as);
  Check(rc == 0 || rc == kSpNavNoPreamble || rc == kSpNavTime);
  Check(rc != 0 || (id >= 1 && id <= 5 && t.seconds < kQkSecondsPerWeek));
  const int check = QKExtractHOWWordOnly(b, SpSvDataMemSize(), &limits, static_cast<u32>(howIn) * 6,
                                         n, diff.data(), q.data(), &t, &offset, &minQ);
  Check(check <= 0);

  TQkEphemerisRecord eph{};
  u8 pending = 0, reset = 0;
  u16 how = howIn;
  const int merged = MergePageBitsManager(state.buffers.get(), kQkMergeBuffers * sizeof(TQkNavBitBuffer),
                                          state.merge.get(), &eph, &limits, diff.data(), q.data(),
                                          &how, mode & 3 ? 2 : 0, n, 1 + (mode >> 3) % 32, 10,
                                          (mode >> 2) % 3, &pending, &reset);
  Check(merged <= 0 && pending <= 7);
  for (const TQkSubframeMergeEntry& e : state.merge->subframes) {
    Check(e.receptions >= 0 && e.receptions <= 11);
    for (s16 a : e.accumulators) Check(a >= -120 && a <= 120);
  }

  TQkAlmanacSlot almanac{};
  TQkIonosphereData iono{};
  TQkUtcParams utc{};
  TQkSatHealthPages health{};
  u8 found = 0;
  Check(SpSvExtractAlmanac(b, &limits, diff.data(), q.data(), n, &almanac, howIn, &found, &iono,
                           &utc, &health) <= 0);

  const int correlated = CorrelateHOW(b, kQkCorrelateHowMemSize, &limits, state.store.get(),
                                      static_cast<u32>(howIn) * 6, diff.data(), q.data(), n, 10,
                                      &offset);
  Check(correlated <= 0 && offset >= -255 && offset <= 6);
  return 0;
}
