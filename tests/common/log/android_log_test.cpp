// The system-log stand-in on stderr: every line it writes starts with the tag, whatever line
// ends the engine's texts carry.
#include <gtest/gtest.h>

#include <string>

#include "common/os/os_android_log.h"

namespace {

// Captures what one log call writes to stderr and hands it back, so the tests compare whole
// outputs with the expected text. The expectation inside also ties the call's return value to the
// number of bytes captured, tags and line ends included, which makes it 0 for blank text.
std::string Logged(const char* tag, const char* text) {
  testing::internal::CaptureStderr();
  const int n = QkOsAndroidLog(QK_ANDROID_LOG_ERROR, tag, "%s", text);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, static_cast<int>(out.size())) << text;
  return out;
}

TEST(AndroidLog, EachLineOfTheTextIsOneTaggedLineAndBlankLinesAreLeftOut) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"set cmd is 41", "SorvaneEngine: set cmd is 41\n"},
      {"set cmd is 41\n", "SorvaneEngine: set cmd is 41\n"},
      {"vamb NavTerminal: KalInit 0, switch to KF  \r\n ",
       "SorvaneEngine: vamb NavTerminal: KalInit 0, switch to KF\n"},
      {" \n &&&&&&&&& buffer error twices! \n", "SorvaneEngine:  &&&&&&&&& buffer error twices!\n"},
      {"first\r\nsecond\n\n\nthird", "SorvaneEngine: first\nSorvaneEngine: second\nSorvaneEngine: third\n"},
      {"", ""},
      {" \r\n\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Logged(kQkAndroidLogTag, c.text), c.expected) << c.text;
  // A null tag gives the same prefix as kQkAndroidLogTag.
  EXPECT_EQ(Logged(nullptr, "x"), "SorvaneEngine: x\n");
}

TEST(AndroidLog, ALongTextIsCutAt1023Characters) {
  const std::string text(2000, 'a');
  // The limit counts the text without its tag: 3 + 1023 + 1 = 1027 characters come out.
  EXPECT_EQ(Logged("T", text.c_str()), "T: " + std::string(1023, 'a') + "\n");
}

}  // namespace
