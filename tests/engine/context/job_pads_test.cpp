// The search executor's pad: "JENF"'s searches find room past their own bytes for the packed
// rows of the longest snap they read.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "acquisition/ncfix_autonomous.h"
#include "acquisition/ncfix_manager.h"
#include "acquisition/ncfix_prepare.h"
#include "engine/flow_manager.h"
#include "records/agps_data.h"
#include "records/coldstart_jobs.h"
#include "support/engine_context.h"

namespace {

TEST(EngineJobPads, TheSearchExecutorsPadKeepsEveryRowOfItsLongestSnap) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  const TQkNcfixThresholds* t = &d->spThresholds.ncfix;
  for (const u32 buffer : {1048576u, 262144u, 4194304u}) {
    d->snapBufferSize = buffer;
    TQkFmJobRow rows[kQkJobTypeCount];
    u32 count = 0;
    ASSERT_EQ(QkFmJobTable(d, rows, &count), 0);
    u32 jenf = 0;
    for (u32 i = 0; i < count; ++i)
      if (rows[i].ncfixExecutor != 0) jenf = std::max(jenf, rows[i].padSize);
    // 2-bit rows of 16 ms: 8192 raw bytes each, at least the 512 ms of a search job.
    const int wanted = std::min<int>(std::max(buffer, kQkSearchJobSampleBytes) / 8192u, kNcfixRowStoreSlots);
    std::vector<u8> pad(jenf);
    // What the plain manager, the unaided manager and its plain path (the plain manager behind
    // the unaided pieces) carve in front of the store.
    for (const u32 used : {NCFIX_MemSize(t), AutonomousNCFIX_MemSize(t), kAutoNcfixPiecesBytes + NCFIX_MemSize(t)}) {
      const TQkNcfixRowStore store = NcfixRowStoreAt(pad.data(), jenf, used);
      EXPECT_GE(store.capacity, wanted) << buffer << " byte buffer, " << used << " bytes carved";
    }
    EXPECT_LE(jenf, kAutoNcfixPiecesBytes + NCFIX_MemSize(t) + NcfixRowStoreBytes(kNcfixRowStoreSlots))
        << "no more than the store's limit";
  }
}

}  // namespace
