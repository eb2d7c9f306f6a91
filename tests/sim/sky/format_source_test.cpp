// Sample formats of the simulated sky (8-bit I/Q and the chip's 1-bit and 2-bit packings,
// laid out by hand here), the sample-file source, and the sorvane-sky tool's exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sky/sky_format.h"
#include "sim/sky/sky_source.h"
#include "sky_fixture.h"

namespace {

TEST(SkyFormat, OneBitPacking) {
  // Samples 0..3 of byte 0: I, Q signs at bits 2j, 2j + 1; 1 means negative.
  const float iq[16] = {0.5f, -0.5f,  -1.0f, -2.0f,  0.0f, 3.0f,  -0.1f, 0.1f,
                        1.0f, 1.0f,   1.0f, 1.0f,    -1.0f, 1.0f, 1.0f, -1.0f};
  u8 out[2] = {0, 0};
  ASSERT_EQ(SkyFormatWrite(ESkyFormat1Bit, iq, 8, 0, out), 2);
  // Samples 0..3 go to the high byte of the little-endian word, 4..7 to its low byte.
  EXPECT_EQ(out[1], 0b01001110);  // s0: I+ Q- -> 10; s1: 11; s2: 00; s3: I- Q+ -> 01
  EXPECT_EQ(out[0], 0b10010000);  // s4: 00; s5: 00; s6: I- -> 01; s7: Q- -> 10
  EXPECT_EQ(SkyFormatWrite(ESkyFormat1Bit, iq, 4, 0, out), -1);  // half a word
  EXPECT_EQ(SkyFormatWrite(ESkyFormat2Bit, iq, 2, 0, out), -1);
}

TEST(SkyFormat, TwoBitPacking) {
  // Levels with threshold 1: >= 1 -> code 0 (+3), 0..1 -> 1 (+1), -1..0 -> 2 (-1), < -1 -> 3 (-3);
  // I code at bits 4j..4j+1, Q code at 4j+2..4j+3.
  const float iq[8] = {1.5f, 0.5f,  -0.5f, -1.5f,  1.0f, -1.0f,  0.0f, -1.01f};
  u8 out[2] = {0, 0};
  ASSERT_EQ(SkyFormatWrite(ESkyFormat2Bit, iq, 4, 1.0f, out), 2);
  EXPECT_EQ(out[1], (0u | 1u << 2) | (2u | 3u << 2) << 4);  // samples 0, 1: high byte
  EXPECT_EQ(out[0], (0u | 2u << 2) | (1u | 3u << 2) << 4);
}

TEST(SkyFormat, EightBitAndFloat) {
  const float iq[6] = {1.0f, -1.0f, 0.0234375f, -0.0234375f, 10.0f, -10.0f};
  u8 out[48];
  ASSERT_EQ(SkyFormatWrite(ESkyFormatIq8, iq, 3, 0, out), 6);
  // 32 steps per unit, 0.75 step rounds to 1, saturation at 127 and -128.
  const s8 expect[6] = {32, -32, 1, -1, 127, -128};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<s8>(out[i]), expect[i]) << i;
  float back[6];
  SkyFormatReadIq8(out, 3, back);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[5], -4.0f);
  ASSERT_EQ(SkyFormatWrite(ESkyFormatFloat, iq, 1, 0, out), 8);
  // 1.0f is 0x3F800000, little-endian.
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[3], 0x3F);
  EXPECT_EQ(out[7], 0xBF);
  EXPECT_EQ(SkyFormatFromName("bit2"), ESkyFormat2Bit);
  EXPECT_EQ(SkyFormatFromName("wav"), -1);
}

class SkyFileSource : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/skysrcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::remove((dir_ + "/rec.bin").c_str());
    std::remove((dir_ + "/odd.bin").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(SkyFileSource, PlaysARecordingThroughTheRenderCall) {
  skytest::SkyPtr sky = skytest::MakeSky("<receiver latitude=\"46.5\" longitude=\"6.6\"/>\n");
  ASSERT_TRUE(sky);
  TSkySource* live = nullptr;
  ASSERT_EQ(SkySourceFromSky(sky.get(), &live), 0);
  std::vector<float> iq(2 * 4096);
  ASSERT_EQ(SkySourceRender(live, 0, 4096, iq.data()), 4096);
  TSkyTruth truth{};
  EXPECT_EQ(SkySourceTruth(live, 0.0, &truth), 0);
  SkySourceClose(&live);
  std::vector<u8> bytes(2 * 4096);
  ASSERT_EQ(SkyFormatWrite(ESkyFormatIq8, iq.data(), 4096, 0, bytes.data()), 8192);
  const std::string path = dir_ + "/rec.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  TSkySource* file = nullptr;
  TSkyError error{};
  ASSERT_EQ(SkySourceOpenFile(path.c_str(), &file, &error), 0) << error.text;
  // Samples 4000..4199: 96 from the file, then zeros past its end.
  std::vector<float> got(2 * 200, 9.0f);
  EXPECT_EQ(SkySourceRender(file, 4000, 200, got.data()), 96);
  for (int k = 0; k < 96; ++k) {
    EXPECT_EQ(got[2 * k], static_cast<s8>(bytes[2 * (4000 + k)]) / 32.0f) << k;
    EXPECT_EQ(got[2 * k + 1], static_cast<s8>(bytes[2 * (4000 + k) + 1]) / 32.0f) << k;
  }
  EXPECT_EQ(got[2 * 96], 0.0f);
  EXPECT_EQ(got[2 * 199 + 1], 0.0f);
  EXPECT_EQ(SkySourceRender(file, -10, 20, got.data()), 10);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[20], static_cast<s8>(bytes[0]) / 32.0f);
  EXPECT_EQ(SkySourceTruth(file, 0.0, &truth), -30);
  SkySourceClose(&file);
  EXPECT_EQ(file, nullptr);

  const std::string odd = dir_ + "/odd.bin";
  f = std::fopen(odd.c_str(), "wb");
  std::fputc(1, f);
  std::fclose(f);
  EXPECT_EQ(SkySourceOpenFile(odd.c_str(), &file, &error), -35);
  EXPECT_EQ(SkySourceOpenFile((dir_ + "/none.bin").c_str(), &file, &error), -31);
  // A folder, an empty file and one shorter than a millisecond are no recording either.
  const std::string shortFile = dir_ + "/short.bin";
  f = std::fopen(shortFile.c_str(), "wb");
  ASSERT_EQ(std::fwrite(bytes.data(), 1, 2 * 1023, f), 2u * 1023);
  std::fclose(f);
  const std::string empty = dir_ + "/empty.bin";
  std::fclose(std::fopen(empty.c_str(), "wb"));
  for (const std::string& bad : {dir_, empty, shortFile}) {
    EXPECT_EQ(SkySourceOpenFile(bad.c_str(), &file, &error), -35) << bad;
    EXPECT_NE(std::strstr(error.text, bad.c_str()), nullptr) << error.text;
    EXPECT_EQ(file, nullptr);
  }
}

int RunTool(const std::string& args) {
  const std::string command = std::string(SORVANE_BINARY_DIR) + "/tools/sorvane-sky " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SkyFileSource, ToolWritesTheSignalAndFailsCleanly) {
  if (access((std::string(SORVANE_BINARY_DIR) + "/tools/sorvane-sky").c_str(), X_OK) != 0)
    GTEST_SKIP() << "sorvane-sky not built";
  const std::string scenario = skytest::SourcePath("data/scenarios/open-sky.xml");
  const std::string out = dir_ + "/rec.bin";
  ASSERT_EQ(RunTool(scenario + " --seconds 0.01 --format bit2 --out " + out), 0);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), 10240 / 2);  // 10 ms, two samples per byte
  std::fclose(f);
  EXPECT_EQ(RunTool(scenario + " --format mp3"), 2);
  EXPECT_EQ(RunTool("/nonexistent/s.xml"), 2);
  EXPECT_EQ(RunTool("--help"), 0);
  EXPECT_EQ(RunTool(scenario + " --seconds 0.01 --out /nonexistent/dir/x.bin"), 3);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/dir/x.bin.tmp"));
}

// A target that is not a regular file is written in place, never replaced: a symbolic link
// stays a link and its file gets the signal (a device such as /dev/null takes the same path).
TEST_F(SkyFileSource, ToolWritesThroughLinksAndDevices) {
  if (access((std::string(SORVANE_BINARY_DIR) + "/tools/sorvane-sky").c_str(), X_OK) != 0)
    GTEST_SKIP() << "sorvane-sky not built";
  const std::string scenario = skytest::SourcePath("data/scenarios/open-sky.xml");
  const std::string real = dir_ + "/real.bin";
  const std::string link = dir_ + "/link.bin";
  std::FILE* f = std::fopen(real.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(RunTool(scenario + " --seconds 0.01 --format bit2 --out " + link), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::file_size(real), 10240u / 2);
  EXPECT_FALSE(std::filesystem::exists(link + ".tmp"));
}

}  // namespace
