// The create call on a fresh root: the single allocation, the registry, the built-in almanac
// file, the data folder, the work pad and the aiding types.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/comm/comm_mgr.h"
#include "common/props/context.h"
#include "config/aiding/adm.h"
#include "config/aiding/almanac_defined.h"
#include "config/aiding/almanac_store.h"
#include "engine/engine_api.h"
#include "engine/messages.h"
#include "sim/driver/sim_backend.h"
#include "records/agps_data.h"
#include "records/tracking.h"
#include "support/engine_context.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Creates a whole engine on a temporary root and inspects what that leaves in memory, in the name
// registry and on disk. Some tests plant files under the root first, to see which ones the create
// call copies, changes or leaves alone. Engine paths such as /data are turned into host paths for
// the file checks. The last two tests call the API directly, for a missing driver and for null
// arguments. A name that is not registered reads as null here, so lookups can be compared with the
// expected pointer in one step.
void* Registered(const char* name) {
  void* pointer = nullptr;
  return QkContextGet(name, &pointer) == 0 ? pointer : nullptr;
}

// The parent folders are made first because a stream does not create them. The temporary stream
// closes at the end of the statement, so the text is on disk before the engine starts.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(EngineCreate, OnAnEmptyRootMakesOneContextWithItsAreasAndNames) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  TQkAgpsData* d = engine.Data();
  ASSERT_NE(d, nullptr);
  // The tracking context and the aiding data manager live in the same block, each area
  // starting on 8 bytes.
  const auto base = reinterpret_cast<uintptr_t>(d);
  const auto tracking = reinterpret_cast<uintptr_t>(d->tracking);
  const auto adm = reinterpret_cast<uintptr_t>(d->adm);
  // Adding 7 and dividing by 8 in whole numbers rounds up to a multiple of 8: 13 becomes 16, and
  // 16 stays 16.
  EXPECT_EQ(tracking - base, (sizeof(TQkAgpsData) + 7) / 8 * 8);
  EXPECT_EQ(adm - tracking, (QkTrackingSizeOf() + 7) / 8 * 8);
  // The manager is the last area, so its length is measured to the end of the allocation. Together
  // the three checks fix the order and leave no gap beyond the rounding.
  EXPECT_EQ(QkAgpsAllocationSize() - (adm - base), (QkAgpsAdmGetMemSize() + 7) / 8 * 8);

  EXPECT_EQ(Registered("AGPS"), d);
  EXPECT_EQ(Registered("ROOT"), d->dataFolder);
  EXPECT_EQ(Registered("COMMMGR"), d->commMgr);
  // The address of the field is registered, not its value, so whoever looks it up sees later
  // changes.
  EXPECT_EQ(Registered("SA_EPH_AVAILABLE"), &d->saEphemerisAvailable);
  EXPECT_NE(d->hardware, nullptr);
  // The installed protocol registration ran before the comm manager was made.
  intptr_t nmea = 0;
  ASSERT_EQ(QkLookupGet(qkCommMgrFactoryObj, "NMEA", nullptr, &nmea, nullptr), 0);
  EXPECT_NE(nmea, 0);

  // The largest need is the coherent search's 868,216 bytes.
  EXPECT_EQ(d->workPadSize, 868216u);
  EXPECT_EQ(d->workPadSizeInUse, 868216u);
  EXPECT_NE(d->workPad, nullptr);

  EXPECT_EQ(d->lastCommandCode, 34u);
  EXPECT_EQ(d->startMode, 0);
  EXPECT_EQ(d->initialPositionSource, 4);
  EXPECT_EQ(d->fmState & kQkFmStateInitialised, 0u);
  EXPECT_EQ(d->decodeLimits.maxWeakBits, 3);
  EXPECT_EQ(d->decodeLimits.qualityThreshold, 15);
  EXPECT_STREQ(d->configFolder, "/system/etc/");
  EXPECT_STREQ(d->dataFolder, "/data/Sorvane");
  EXPECT_FLOAT_EQ(d->snapRequest.tcxoDrift, 0.001f);

  // Types 1, 2, 3, 10, 11, 12 and 14 are registered, long-term ephemeris (4) only allowed.
  u32 allowed = 0;
  ASSERT_EQ(AdmGetDataTypesAllowed(d->adm, &allowed), 0);
  // Type n is bit n - 1: types 1 to 4 give 0xF, and 10, 11, 12 and 14 add 0x200, 0x400, 0x800 and
  // 0x2000.
  EXPECT_EQ(allowed, 0x2E0Fu);
  for (int type : {1, 2, 3, 10, 11, 12, 14}) EXPECT_NE(d->adm->types[type - 1].name, nullptr);
  // Index 3 is type 4, whose missing name is what tells an allowed type from a registered one.
  EXPECT_EQ(d->adm->types[3].name, nullptr);
}

TEST(EngineCreate, PowersTheReceiverOnAndBindsTheThirteenHandlers) {
  EngineContext engine;
  ASSERT_EQ(engine.CreateResult(), 0);
  bool poweredOn = false;
  TSimDrvLogEntry entry{};
  // The log has no length to ask for here; the loop ends when no entry exists at i.
  for (u32 i = 0; SimDrvLogAt(SimDrvInstalled(), i, &entry); ++i) {
    if (entry.code == kQkPowerOn) poweredOn = true;
  }
  EXPECT_TRUE(poweredOn);
  u32 count = 0;
  ASSERT_EQ(QkLookupCount(gCommMsgHandlers, &count), 0);
  EXPECT_EQ(count, 13u);
  for (const char* name : {"EPHEMERIS-DATA", "TIME-DATA", "COMMAND-REQUEST", "SA-EPHEMERIS-DATA"}) {
    intptr_t handler = 0;
    EXPECT_EQ(QkLookupGet(gCommMsgHandlers, name, nullptr, &handler, nullptr), 0) << name;
    EXPECT_NE(handler, 0) << name;
  }
}

TEST(EngineCreate, WritesTheBuiltInAlmanacOnceAndItReadsBackAsTheTable) {
  {
    EngineContext engine;
    ASSERT_EQ(engine.CreateResult(), 0);
    const std::string almanac = engine.Host("/data/qk/online/Almanac.qk");
    ASSERT_TRUE(fs::exists(almanac));
    EXPECT_EQ(fs::file_size(almanac), kQkAlmanacFileSize);
    TQkAlmanacData set{};
    // The loader takes the engine's path, while the checks above use the host path, so this also
    // relies on the engine resolving its paths under the temporary root.
    ASSERT_EQ(QkAidingAlmanacLoadQkBinary(&set, "/data/qk/online/Almanac.qk"), 0);
    EXPECT_EQ(set.count, 32);
    // Slots are indexed by satellite number, which leaves slot 0 empty, whereas the built-in table
    // starts at 0; hence s - 1 below.
    EXPECT_EQ(set.slots[0].satellite, 0);
    for (int s = 1; s <= 32; ++s) {
      const TQkAlmDefinedEntry& e = QkAlmDefined[s - 1];
      const TQkAlmanacSlot& slot = set.slots[s];
      EXPECT_EQ(slot.satellite, s);
      EXPECT_EQ(slot.health, e.health) << s;
      EXPECT_EQ(slot.week, e.week) << s;
      EXPECT_EQ(slot.t_oa, e.t_oa) << s;
      // The slot fields are integers and lose the table's fraction towards zero: -2.7 would become
      // -2, not -3. Rounding in the writer would break these comparisons.
      EXPECT_EQ(slot.e, static_cast<u16>(std::trunc(e.e))) << s;
      EXPECT_EQ(slot.sqrtA, static_cast<u32>(std::trunc(e.sqrtA))) << s;
      EXPECT_EQ(slot.M0, static_cast<s32>(std::trunc(e.M0))) << s;
      EXPECT_EQ(slot.a_f1, static_cast<s16>(std::trunc(e.a_f1))) << s;
    }
  }
}

TEST(EngineCreate, ASecondCreateLeavesAnExistingAlmanacFileAlone) {
  auto plant = [](const std::string& root) {
    WriteFile(root + "/data/qk/online/Almanac.qk", "kept as it is");
    // Dated a day back so that a rewrite, even one with the same content, would show in the file
    // time.
    fs::last_write_time(root + "/data/qk/online/Almanac.qk",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
  };
  EngineContext engine(plant);
  ASSERT_EQ(engine.CreateResult(), 0);
  const std::string path = engine.Host("/data/qk/online/Almanac.qk");
  // The length of the planted text, "kept as it is".
  EXPECT_EQ(fs::file_size(path), 13u);
  // One hour of slack: the planted file is 24 hours old, and a rewritten one would be seconds old.
  EXPECT_LT(fs::last_write_time(path), fs::file_time_type::clock::now() - std::chrono::hours(23));
}

TEST(EngineCreate, SeedsTheDataFolderWithMissingQkFilesOnly) {
  auto plant = [](const std::string& root) {
    WriteFile(root + "/system/etc/Extra.qk", "from the configuration folder");
    WriteFile(root + "/system/etc/Kept.qk", "from the configuration folder");
    WriteFile(root + "/system/etc/notes.txt", "not aiding data");
    // The data folder text has no trailing separator: files land beside it with its name
    // as a prefix.
    WriteFile(root + "/data/SorvaneKept.qk", "stored aiding data");
  };
  // Three cases at once: Extra.qk is missing and gets copied, Kept.qk exists and must survive, and
  // notes.txt has the wrong extension.
  EngineContext engine(plant);
  ASSERT_EQ(engine.CreateResult(), 0);
  std::ifstream extra(engine.Host("/data/SorvaneExtra.qk"));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(extra)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "from the configuration folder");
  std::ifstream kept(engine.Host("/data/SorvaneKept.qk"));
  std::string stored((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "stored aiding data");
  // Looks under the prefixed name, since that is where a copy would have landed.
  EXPECT_FALSE(fs::exists(engine.Host("/data/Sorvanenotes.txt")));
}

TEST(EngineCreate, VirtualPortsBecomeReadableAndWritableButNotExecutable) {
  auto plant = [](const std::string& root) {
    WriteFile(root + "/dev/ttyV0", "");
    WriteFile(root + "/dev/ttyV1", "");
    // One port starts as read-only for its owner and the other with default permissions, so both
    // must be brought to the same mode.
    fs::permissions(root + "/dev/ttyV0", fs::perms::owner_read);
  };
  EngineContext engine(plant);
  ASSERT_EQ(engine.CreateResult(), 0);
  for (const char* port : {"/dev/ttyV0", "/dev/ttyV1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(engine.Host(port).c_str(), &st), 0);
    // The mask removes the file type bits, which st_mode holds as well; 0666 has no execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << port;
  }
}

TEST(EngineCreate, WithoutADriverFailsWithTheHardwareCodeAndCanBeFreed) {
  TempRoot root;
  // With no driver named, creation fails at the hardware step.
  unsetenv("SORVANE_DRIVER");
  void* handle = nullptr;
  EXPECT_EQ(QkApiGpsCreate(&handle), -4109);
  // The handle is handed out even on failure, so the caller still has to free it.
  ASSERT_NE(handle, nullptr);
  auto* d = static_cast<TQkAgpsData*>(handle);
  EXPECT_EQ(d->workPad, nullptr);  // the steps after the failing one did not run
  // Freeing takes the address of the pointer and clears it; handle keeps the old value and must
  // not be used afterwards.
  EXPECT_EQ(QkAgpsFree(&d), 0);
  EXPECT_EQ(d, nullptr);
  // Names are looked up without a context, so entries left by this engine would otherwise stay
  // visible to later tests.
  QkContextClear();
}

TEST(EngineCreate, NullArguments) {
  EXPECT_EQ(QkApiGpsCreate(nullptr), -1);
  EXPECT_EQ(QkAgpsInit(nullptr), -1);
  EXPECT_EQ(SetGlobalDataPointers(nullptr), -1);
  // A null pointer gives -6 here, unlike the -1 of the other three.
  EXPECT_EQ(ResetNavParamQC(nullptr), -6);
}

}  // namespace
