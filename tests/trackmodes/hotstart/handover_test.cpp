// The hot start's hand-over between its job threads and "_FM_" on real executors: jobs 9 and
// 10 publish their slots from the "JOBE" and "JENF" workers while the test thread reads them
// as the flow manager does. A slot is complete whenever its bit is seen, and once results are
// taken a further publish sets its bit without signalling "HotStartEvent". Run under the
// thread sanitizer to check the ordering (make tsan LABEL=trackmodes-hotstart).
#include <gtest/gtest.h>

#include <memory>

#include "common/event.h"
#include "common/jobs_executor.h"
#include "common/result_codes.h"
#include "records/agps_data.h"
#include "trackmodes/hot_start.h"

namespace {

constexpr int kMeasurements = 8;

// The slot's results as a job writes them: every field carries the snap's sequence number.
int PublishJob(void* engine, TQkJobDescriptor* job, void*, u32) {
  auto* d = static_cast<TQkAgpsData*>(engine);
  int slot = 0;
  while (slot < static_cast<int>(kQkHotStartSlots) && job != &d->hotStart.jobs[slot].job) ++slot;
  const u32 seq = d->hotStart.jobs[slot].request.snapStart.time.seconds;
  TQkRawResults r{};
  r.count = kMeasurements;
  for (int k = 0; k < kMeasurements; ++k) {
    r.measurements[k].svid = static_cast<s8>(k + 1);
    r.measurements[k].codePhase = static_cast<float>(seq);
    r.measurements[k].doppler = static_cast<float>(seq);
    r.measurements[k].snr = 20.0f;
  }
  r.time = d->hotStart.jobs[slot].request.snapStart.time;
  return HotStartPublishSlot(d, slot, r, 1);
}

struct Engine {
  std::unique_ptr<TQkAgpsData> d{new TQkAgpsData{}};
  TQkJobsExecutor* jobe = nullptr;
  TQkJobsExecutor* jenf = nullptr;
  bool ok = false;
  Engine() {
    ok = QkEventCreate(&d->hotStartEvent, "HotStartEvent") == 0 &&
         QkJobsExecutorCreate(&jobe, 4, nullptr, nullptr) == 0 &&
         QkJobsExecutorCreate(&jenf, 4, nullptr, nullptr) == 0 &&
         QkJobsExecutorSetHandler(jobe, 9, PublishJob, d.get(), 0, 8, 0, 0) == 0 &&
         QkJobsExecutorSetHandler(jenf, 10, PublishJob, d.get(), 0, 8, 0, 0) == 0 &&
         QkJobsExecutorStart(jobe, 0, 0, "JOBE", 3, 8) == 0 &&
         QkJobsExecutorStart(jenf, 0, 0, "JENF", 3, 8) == 0;
    d->jobsExecutor = jobe;
    d->jobsExecutorNcfix = jenf;
    for (u32 i = 0; i < kQkHotStartSlots; ++i) d->hotStart.jobs[i].kind = 1u << i;
  }
  ~Engine() {
    QkJobsExecutorDestroy(&jobe);
    QkJobsExecutorDestroy(&jenf);
    QkEventDestroy(&d->hotStartEvent);
  }
  // A snap of sequence seq to the slot, as the send step posts it.
  void Post(int slot, u32 seq) {
    TQkHotStartJob& j = d->hotStart.jobs[slot];
    j.request.snapStart = TQkHwTimePoint{seq, TQkAgpsTime{2300, 0, seq, 0}};
    j.job.type = slot < 2 ? 9 : 10;
    j.job.cancel = 0;
    QkHotStartBusySet(j, 1);
    QkJobStateSet(&j.job, EQkJobStateQueued);
    ASSERT_EQ(QkJobsExecutorAdd(slot < 2 ? jobe : jenf, &j.job), 0);
  }
};

TEST(HotStartHandOverThreads, ASeenSlotIsCompleteAndTakenResultsStopTheSignals) {
  Engine e;
  ASSERT_TRUE(e.ok);
  TQkAgpsData* d = e.d.get();
  TQkHotStartState& s = d->hotStart;
  for (u32 seq = 1; seq <= 200; ++seq) {
    SCOPED_TRACE(seq);
    // One coherent and one NCFIX job race each other; whichever the reader sees first is read.
    QkHotStartByteSet(s.resultsTaken, 0);
    e.Post(static_cast<int>(seq % 2), seq);
    e.Post(2 + static_cast<int>(seq % 2), seq + 1000);
    ASSERT_EQ(QkEventWait(d->hotStartEvent, 5000000), 0);
    ASSERT_NE(QkHotStartFoundLoad(s), 0u);
    ASSERT_EQ(HotStartNavSolution(nullptr, d, 0), 0);
    const u32 got = d->rawResults.time.seconds;
    ASSERT_TRUE(got == seq || got == seq + 1000);
    ASSERT_EQ(d->rawResults.count, kMeasurements);
    for (int k = 0; k < kMeasurements; ++k) {
      EXPECT_EQ(d->rawResults.measurements[k].codePhase, static_cast<float>(got));
      EXPECT_EQ(d->rawResults.measurements[k].doppler, static_cast<float>(got));
    }
    EXPECT_EQ(QkHotStartByteGet(s.resultsTaken), 1);
    // Both jobs done; a result published after the taking sets its bit without a signal.
    QkJobsExecutorWaitForJobs(e.jobe, 9, kQkJobTypeNone);
    QkJobsExecutorWaitForJobs(e.jenf, 10, kQkJobTypeNone);
    QkEventReset(d->hotStartEvent);
    while (QkEventWait(d->hotStartEvent, 0) == 0) {
    }
    QkHotStartFoundClear(s, 0xF);
    for (u32 i = 0; i < kQkHotStartSlots; ++i) QkHotStartBusySet(s.jobs[i], 0);
  }
  e.Post(0, 5000);
  QkJobsExecutorWaitForJobs(e.jobe, 9, kQkJobTypeNone);
  EXPECT_EQ(QkHotStartFoundLoad(s) & 0x1u, 0x1u);
  EXPECT_EQ(QkEventWait(d->hotStartEvent, 100000), EQkTimeout);
}

}  // namespace
