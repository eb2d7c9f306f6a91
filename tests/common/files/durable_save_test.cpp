// Durable saves: a save killed at any point leaves the whole old or the whole new file, a save
// that cannot be written whole (file-size limit, a folder in the way) fails and keeps the old
// file, and the root resolver refuses a root it cannot use instead of using the real paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/file.h"
#include "common/os/os_path.h"
#include "common/props/context.h"
#include "common/result_codes.h"
#include "common/system_init.h"
#include "support/save_faults.h"
#include "support/temp_root.h"

namespace {

using save_faults::ReadWhole;

// Two versions of different lengths and fillings: a part of either, or a mix, is neither.
std::string Version(int v) { return v == 0 ? std::string(40000, 'a') : std::string(70001, 'b'); }

class DurableSave : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.Host("/data")); }
  void TearDown() override { QkContextClear(); }
  TempRoot root_;
};

TEST_F(DurableSave, KilledAnywhereLeavesTheOldOrTheNewFileWhole) {
  const std::string path = "/data/kill.bin";
  const auto outcome = save_faults::KillDuringSaves(root_.Host(path), [&](int v) {
    const std::string bytes = Version(v);
    return QkFileSaveBytes(path.c_str(), bytes.data(), static_cast<u32>(bytes.size()),
                           kQkFileTypeBinary);
  }, 200);
  EXPECT_EQ(outcome.rounds, 200);
  EXPECT_EQ(outcome.bad, 0) << "first bad file: " << outcome.firstBad.size() << " bytes";
}

TEST_F(DurableSave, CopyKilledAnywhereLeavesTheOldOrTheNewDestination) {
  for (int v : {0, 1}) {
    const std::string bytes = Version(v);
    ASSERT_EQ(QkFileSaveBytes(v == 0 ? "/data/src0" : "/data/src1", bytes.data(),
                              static_cast<u32>(bytes.size()), kQkFileTypeBinary), 0);
  }
  const auto outcome = save_faults::KillDuringSaves(root_.Host("/data/copy.bin"), [](int v) {
    return QkFileCopy(v == 0 ? "/data/src0" : "/data/src1", "/data/copy.bin");
  }, 200);
  EXPECT_EQ(outcome.bad, 0) << outcome.firstBad.size();
}

// Two threads saving one path at once (say a stop and the maintenance pass both saving the
// time file): neither save fails, and after each one the file holds one version whole. One
// thread writes in small pieces so that the saves overlap.
TEST_F(DurableSave, ConcurrentSavesOfOnePathNeverTearOrFail) {
  const char* path = "/data/shared.bin";
  constexpr int kRounds = 150;
  int failures[2] = {0, 0};
  int torn[2] = {0, 0};
  auto saver = [&](int v) {
    const std::string bytes = Version(v);
    for (int i = 0; i < kRounds; ++i) {
      int rc = 0;
      if (v == 0) {
        rc = QkFileSaveBytes(path, bytes.data(), static_cast<u32>(bytes.size()),
                             kQkFileTypeBinary);
      } else {
        TQkFileSave save{};
        rc = QkFileSaveBegin(&save, path, kQkFileTypeBinary);
        for (size_t at = 0; rc >= 0 && at < bytes.size(); at += 997) {
          const u32 piece = static_cast<u32>(std::min<size_t>(997, bytes.size() - at));
          if (QkFileWrite(bytes.data() + at, 1, piece, save.file) != piece) rc = -3;
          if (QkFileFlush(save.file) < 0) rc = -3;
        }
        rc = QkFileSaveFinish(&save, rc);
      }
      if (rc < 0) ++failures[v];
      const std::string now = ReadWhole(root_.Host(path));
      if (now != Version(0) && now != Version(1)) ++torn[v];
    }
  };
  std::thread first(saver, 0);
  std::thread second(saver, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  EXPECT_EQ(torn[0] + torn[1], 0);
  EXPECT_FALSE(std::filesystem::exists(root_.Host(std::string(path) + ".tmp")));
}

// A second save of a path opened on the same thread would share the temporary file: it is
// refused, and the first save still lands whole.
TEST_F(DurableSave, NestedSaveOfTheSamePathIsRefused) {
  TQkFileSave outer{};
  ASSERT_EQ(QkFileSaveBegin(&outer, "/data/nested.bin", kQkFileTypeBinary), 0);
  ASSERT_EQ(QkFileWrite("outer", 1, 5, outer.file), 5u);
  const std::string inner = "inner";
  EXPECT_EQ(QkFileSaveBytes("/data/nested.bin", inner.data(), 5, kQkFileTypeBinary),
            EQkInvalidArgument);
  EXPECT_EQ(QkFileSaveFinish(&outer, 0), 0);
  EXPECT_EQ(ReadWhole(root_.Host("/data/nested.bin")), "outer");
  // The lock was given back: a later save of the path goes through.
  EXPECT_EQ(QkFileSaveBytes("/data/nested.bin", inner.data(), 5, kQkFileTypeBinary), 0);
}

// Each save that goes past the file-size limit fails with -3 and leaves the old file and no
// temporary file.
TEST_F(DurableSave, FileSizeLimitFailsAndKeepsTheOldFile) {
  const std::string old = "old contents";
  ASSERT_EQ(QkFileSaveBytes("/data/limit.bin", old.data(), static_cast<u32>(old.size()),
                            kQkFileTypeBinary), 0);
  const std::string big(3000, 'n');
  const int saved = save_faults::SaveUnderFileSizeLimit(1024, [&] {
    return QkFileSaveBytes("/data/limit.bin", big.data(), 3000, kQkFileTypeBinary);
  });
  EXPECT_EQ(saved, EQkGeneralError);
  EXPECT_EQ(ReadWhole(root_.Host("/data/limit.bin")), old);
  EXPECT_FALSE(std::filesystem::exists(root_.Host("/data/limit.bin.tmp")));

  ASSERT_EQ(QkFileSaveBytes("/data/src", big.data(), 3000, kQkFileTypeBinary), 0);
  const int copied = save_faults::SaveUnderFileSizeLimit(
      1024, [] { return QkFileCopy("/data/src", "/data/limit.bin"); });
  EXPECT_EQ(copied, EQkGeneralError2);
  EXPECT_EQ(ReadWhole(root_.Host("/data/limit.bin")), old);
  EXPECT_FALSE(std::filesystem::exists(root_.Host("/data/limit.bin.tmp")));
}

// The history save writes 1024 of 3000 bytes under the limit: -3, and no cut file is left
// under any name (an older save of the same name keeps its bytes).
TEST_F(DurableSave, HistorySaveUnderTheLimitFailsAndLeavesNoCutFile) {
  static char folder[] = "/data/hist/";
  ASSERT_EQ(QkContextRegister("PATH", folder), 0);
  const std::string small(100, 's');
  ASSERT_EQ(QkFileHistorySave("trace.bin", small.data(), 100), 0);
  const std::string big(3000, 'n');
  const int rc = save_faults::SaveUnderFileSizeLimit(
      1024, [&] { return QkFileHistorySave("trace.bin", big.data(), 3000); });
  EXPECT_EQ(rc, EQkGeneralError);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Host(folder))) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(entry.file_size(), 100u) << entry.path();
  }
  EXPECT_EQ(files, 1);
}

// A folder where the temporary file or the target should be: the error, the old file kept.
TEST_F(DurableSave, FoldersInTheWayFailWithoutTouchingTheTarget) {
  const std::string old = "keep";
  ASSERT_EQ(QkFileSaveBytes("/data/f.bin", old.data(), 4, kQkFileTypeBinary), 0);
  std::filesystem::create_directory(root_.Host("/data/f.bin.tmp"));
  EXPECT_EQ(QkFileSaveBytes("/data/f.bin", "new!", 4, kQkFileTypeBinary), EQkFileOpen);
  EXPECT_EQ(ReadWhole(root_.Host("/data/f.bin")), old);
  std::filesystem::remove(root_.Host("/data/f.bin.tmp"));

  std::filesystem::create_directories(root_.Host("/data/d.bin/inside"));
  EXPECT_EQ(QkFileSaveBytes("/data/d.bin", "new!", 4, kQkFileTypeBinary), EQkGeneralError);
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("/data/d.bin/inside")));
  EXPECT_FALSE(std::filesystem::exists(root_.Host("/data/d.bin.tmp")));

  // A path whose temporary name would not fit is refused before anything is opened.
  const std::string longPath = "/data/" + std::string(252, 'p');
  EXPECT_EQ(QkFileSaveBytes(longPath.c_str(), "x", 1, kQkFileTypeBinary), EQkInvalidArgument);
  EXPECT_EQ(QkFileSaveBytes(nullptr, "x", 1, kQkFileTypeBinary), EQkInvalidArgument);
}

// A SORVANE_ROOT of 4096 characters or more cannot be used: start-up refuses it, and no
// path resolves, so nothing is ever opened at the real handset path instead.
TEST(RootResolverRefusal, TooLongEnvironmentRootIsAnErrorNotTheRealPaths) {
  QkOsPathRootSet(nullptr);
  const std::string tooLong = "/tmp/" + std::string(kQkOsPathMax, 'r');
  ASSERT_EQ(setenv("SORVANE_ROOT", tooLong.c_str(), 1), 0);
  char host[kQkOsPathMax];
  EXPECT_EQ(QkOsPathResolve("/data/qk/x", host, sizeof(host)), EQkOutOfBounds);
  EXPECT_EQ(QkOsPathRootGet(host, sizeof(host)), EQkOutOfBounds);
  EXPECT_EQ(QkOsPathRootCheck(), EQkOutOfBounds);
  EXPECT_EQ(QkSystemInit(), EQkOutOfBounds);
  FILE* file = nullptr;
  EXPECT_EQ(QkFileOpen("/tmp/sorvane-never-opened", &file, kQkFileTypeBinary, kQkFileAccessWrite),
            EQkFileOpen);
  EXPECT_FALSE(std::filesystem::exists("/tmp/sorvane-never-opened"));
  unsetenv("SORVANE_ROOT");
  EXPECT_EQ(QkOsPathRootCheck(), 0);
}

}  // namespace
