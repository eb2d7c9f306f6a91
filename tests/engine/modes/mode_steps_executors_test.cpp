// The waits of the shared steps on the two job executors with real worker threads: download
// jobs are waited for and never cancelled, HOW verifications and NCFIX processing are cancelled
// and waited out, and the other search jobs are only cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/jobs_executor.h"
#include "common/time.h"
#include "engine/mode_steps.h"
#include "records/agps_data.h"

namespace {

// A job that runs until it is cancelled (searches and HOW verifications) or a short while
// (downloads, TLM and frames, which end on their own), and records how it ended.
struct TestJob {
  TQkJobDescriptor job{};
  std::atomic<int> ended{0};         // 1 finished on its own, 2 ended by its cancel byte
  std::atomic<int> cancelSeen{0};    // the cancel byte when it ended
};

constexpr u32 kDownloadRunUs = 20000;
constexpr u32 kGiveUpUs = 5000000;

int Handler(void*, TQkJobDescriptor* job, void*, u32) {
  auto* t = reinterpret_cast<TestJob*>(job);
  const bool download = job->type <= 4 || job->type == 6 || job->type == 8 || job->type == 12;
  for (u32 waited = 0; waited < kGiveUpUs; waited += 1000) {
    if (!download && QkJobCancelGet(job) != 0) {
      t->cancelSeen = 1;
      t->ended = 2;
      return 0;
    }
    if (download && waited >= kDownloadRunUs) break;
    QkTimeSleep(1000);
  }
  t->cancelSeen = QkJobCancelGet(job);
  t->ended = 1;
  return 0;
}

struct Executor {
  TQkJobsExecutor* ex = nullptr;
  explicit Executor(const char* name) {
    EXPECT_EQ(QkJobsExecutorCreate(&ex, 8, nullptr, nullptr), 0);
    for (u32 t = 0; t < 20; ++t) {
      EXPECT_EQ(QkJobsExecutorSetHandler(ex, t, Handler, this, 64, 8, 0, 0), 0);
    }
    EXPECT_EQ(QkJobsExecutorStart(ex, 0, 0, name, 3, 8), 0);
  }
  ~Executor() { QkJobsExecutorDestroy(&ex); }
  void Post(TestJob* job, u8 type) {
    job->job.type = type;
    job->job.priority = 3;
    job->job.state = EQkJobStateQueued;
    ASSERT_EQ(QkJobsExecutorAdd(ex, &job->job), 0);
  }
};

class ExecutorStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_->jobsExecutor = jobe_.ex;
    d_->jobsExecutorNcfix = jenf_.ex;
  }
  std::unique_ptr<TQkAgpsData> owner_ = std::make_unique<TQkAgpsData>();
  TQkAgpsData* d_ = owner_.get();
  Executor jobe_{"JOBT"};
  Executor jenf_{"JENT"};
};

TEST_F(ExecutorStepsTest, DownloadJobsFinishHowVerificationsAreCancelled) {
  TestJob tlm, subframe, how;
  jobe_.Post(&tlm, 6);
  jobe_.Post(&subframe, 2);
  jobe_.Post(&how, 13);
  EXPECT_GE(QkFmWaitForDownloadDataJobs(d_), 0);
  EXPECT_EQ(tlm.ended, 1);
  EXPECT_EQ(tlm.cancelSeen, 0) << "a download job is never cancelled";
  EXPECT_EQ(subframe.ended, 1);
  EXPECT_EQ(subframe.cancelSeen, 0);
  EXPECT_EQ(how.ended, 2);
}

TEST_F(ExecutorStepsTest, EmptyingTheExecutors) {
  EXPECT_EQ(QkFmEmptyJobExecutors(d_), 1) << "nothing held";

  TestJob ncfix, addition, frame, tlm, how;
  jenf_.Post(&ncfix, 5);
  jenf_.Post(&addition, 7);
  jobe_.Post(&tlm, 6);
  jobe_.Post(&how, 13);
  jobe_.Post(&frame, 8);
  EXPECT_GE(QkFmEmptyJobExecutors(d_), 0);
  EXPECT_EQ(ncfix.ended, 2) << "NCFIX processing is cancelled and waited out";
  EXPECT_EQ(QkJobCancelGet(&addition.job), 1) << "the other search jobs are cancelled";
  EXPECT_EQ(tlm.ended, 1);
  EXPECT_EQ(tlm.cancelSeen, 0);
  EXPECT_EQ(how.ended, 2);
  EXPECT_EQ(frame.ended, 1) << "frames are waited for";
  EXPECT_EQ(frame.cancelSeen, 0);
  QkJobsExecutorWaitForJobs(jenf_.ex, 7, kQkJobTypeNone);
  EXPECT_EQ(addition.ended, 2);
}

TEST_F(ExecutorStepsTest, DownloadListWaitsForTheAdditionSearch) {
  ASSERT_EQ(QkLockCreate(&d_->satListLock, "SatList"), 0);
  TestJob addition;
  jenf_.Post(&addition, 7);
  // A download list that is not empty: no wait.
  d_->downloadingCount = 1;
  EXPECT_EQ(CheckDownloadList(nullptr, d_, -9), -9);
  EXPECT_EQ(addition.ended, 0);
  QkJobCancelSet(&addition.job, 1);  // lets the job end, as the search would on its own
  d_->downloadingCount = 0;
  EXPECT_EQ(CheckDownloadList(nullptr, d_, 4), 4);
  EXPECT_NE(addition.ended, 0) << "returned only once the addition search was done";
  QkLockDestroy(&d_->satListLock);
}

}  // namespace
