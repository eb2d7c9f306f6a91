// COMMAND requests: every code's effect on the mode-request word, the abort byte, the last
// command code, the start mode and the reset time, and the echo each one gets.
#include <string>

#include "common/event.h"
#include "common/props/context.h"
#include "engine/messages.h"
#include "engine_fixture.h"
#include "support/log_capture.h"

namespace {

// Drives command requests straight into the handler and compares the engine data with what each
// code should leave behind. A table runs codes 0 to 34 through one parameterised test. The tests
// after it cover what a single table row cannot show: fields of the request, repeated commands,
// and state left by an earlier command. Effects are read from d_, while echoes and status texts
// are read back from the messages the engine sent.
constexpr u32 kRestart = 0x240080;  // the common restart's request bits
// A newly created engine holds this value, so the rows for 9, 24, 25 and 26 expect it because
// those codes do not record themselves as the last command.
constexpr u32 kNone = 34;           // last command code before any command

// Result, abort and last code vary independently. Codes 0, 8, 13 and 23 fail yet abort and are
// recorded, 20 succeeds and is recorded without an abort, and 9 succeeds with neither.
struct TCommandCase {
  u32 code;
  int result;
  u32 bits;      // mode-request word afterwards (it starts empty)
  bool abort;
  u32 last;      // last command code afterwards
  u8 startMode;  // afterwards (0 at create)
  u32 resetMs;   // reset time value afterwards, ms
};

// The expectations follow the command table term by term: a restart code's own bits, then
// those of the codes it continues as, then the bits and reset times set after the command.
const TCommandCase kCommands[] = {
    {0, -1, 0, true, 0, 0, 0},  // codes up to 33 abort, even without an action
    {1, 0, 0x40007E | 0x3C0680, true, 1, 4, 4000},
    {2, 0, 0x40001C | 0x2C0680, true, 2, 3, 4000},
    {3, 0, 0x400018 | 0x2C0680, true, 3, 2, 4000},
    {4, 0, 0x240280, true, 4, 1, 0},
    {5, 0, kRestart, true, 5, 1, 0},
    {6, 0, kRestart, true, 6, 1, 0},
    {7, 0, 0x81 | 0x200000, true, 7, 0, 0},
    {8, -1, 0, true, 8, 0, 0},
    {9, 0, 0, false, kNone, 0, 0},
    {10, 0, 0x2000, true, 10, 0, 0},
    {11, 0, 0x4000, true, 11, 0, 0},
    {12, 0, 0, true, 12, 0, 0},
    {13, -1, 0, true, 13, 0, 0},
    {14, 0, 0, true, 14, 0, 0},
    {15, 0, 0x10, true, 15, 0, 0},
    {16, 0, 0x10, true, 16, 0, 0},
    {17, 0, 0, true, 17, 0, 0},
    {18, 0, 0x288000, true, 18, 0, 0},
    {19, 0, 0x000042, true, 19, 0, 0},  // the request's parameter, 0x42
    {20, 0, 0x40000 | 0x200000, false, 20, 0, 0},
    {21, 0, 0x290000, true, 21, 0, 0},
    {22, 0, kRestart | 0x20000, true, 22, 1, 0},
    {23, -1, 0, true, 23, 0, 0},
    {24, 0, 0, false, kNone, 0, 0},
    {25, 0, 0, false, kNone, 0, 0},
    {26, 0, 0, false, kNone, 0, 0},
    {27, 0, 0x66 | 0x180018 | 0x88200 | kRestart | 0x400, true, 27, 1, 4000},
    {28, 0, 0x180018 | 0x88200 | kRestart | 0x400, true, 28, 1, 4000},
    {29, 0, 0x200 | kRestart | 0x400, true, 29, 1, 10},
    {30, 0, kRestart | 0x400, true, 30, 1, 1},
    {31, 0, 0x200 | kRestart | 0x400, true, 31, 1, 10},
    {32, 0, 0x88200 | kRestart | 0x400, true, 32, 1, 4000},
    {33, 0, 0x240280, true, 33, 1, 0},
    {34, -1, 0, false, kNone, 0, 0},
};

class CommandTable : public EngineTest, public ::testing::WithParamInterface<TCommandCase> {};

// The expected bits are whole words, not masks, so an extra bit fails as well as a missing one.
// Code 1, for example, must leave exactly 0x40007E | 0x3C0680 = 0x7C06FE.
TEST_P(CommandTable, Effects) {
  const TCommandCase& c = GetParam();
  // The flag and a count of 3 are set beforehand because on a clean engine a command that clears
  // them would look the same as one that leaves them alone.
  d_->fmState |= kQkFmStateCoarseTimeTracking;
  d_->coarseTimeTrackingCount = 3;
  TQkCommandRequest request{};
  request.code = c.code;
  // Present for all codes, so a row such as 10, which expects 0x2000 alone, also shows that the
  // parameter is not mixed in.
  request.parameter = 0x42;
  request.platform = 1;
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), c.result);
  EXPECT_EQ(d_->modeRequest, c.bits);
  EXPECT_EQ(d_->abort, c.abort ? 1 : 0);
  EXPECT_EQ(d_->lastCommandCode, c.last);
  EXPECT_EQ(d_->startMode, c.startMode);
  u32 resetMs = 0;
  QkTimeOffsetGetMS(&d_->resetTime, &resetMs);
  EXPECT_EQ(resetMs, c.resetMs);
  // Every command is echoed once, as code 23 with the running count.
  const auto echoes = Engine().Sent(EQkMsgCommand);
  // Stops the test here, since the next lines index the first echo. Rejected codes such as 0 and
  // 34 are echoed and counted too.
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].code, 23);
  EXPECT_EQ(echoes[0].count, 1u);
  EXPECT_EQ(d_->commandCount, 1u);
  // Restarts leave coarse-time tracking.
  const bool restart = c.startMode != 0 || c.code == 20;
  // Checked in both directions: code 7 keeps start mode 0 and must leave the flag and the count,
  // while code 20 also keeps start mode 0 but must clear them.
  EXPECT_EQ((d_->fmState & kQkFmStateCoarseTimeTracking) == 0, restart);
  EXPECT_EQ(d_->coarseTimeTrackingCount == 0, restart);
  // Restart and shutdown ask the flow manager to exit.
  EXPECT_EQ((d_->fmState & kQkFmStateExit) != 0, c.code == 14 || c.code == 17);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which holds as long as no code appears twice in the table.
std::string CommandName(const ::testing::TestParamInfo<TCommandCase>& info) {
  return "Code" + std::to_string(info.param.code);
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandTable, ::testing::ValuesIn(kCommands), CommandName);

TEST_F(EngineTest, CommandStatusTextsAndPositioningInformation) {
  TQkCommandRequest request{};
  request.code = 33;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->positioningInfo, 1);
  const auto status = Engine().Sent(EQkMsgStatus);
  ASSERT_EQ(status.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(status[0].text.rfind("RCMD,", 0), 0u);
}

TEST_F(EngineTest, StandbyTwiceIsRefused) {
  TQkCommandRequest request{};
  request.code = 7;
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), -3);
  // The same word as after the first standby, 0x81 | 0x200000: the refusal adds and removes
  // nothing.
  EXPECT_EQ(d_->modeRequest, 0x200081u);
  EXPECT_EQ(Engine().Sent(EQkMsgCommand).back().count, 2u);
}

TEST_F(EngineTest, ClearAidingFromAPeerCarriesOnlyTheResetBits) {
  LogCapture log;
  TQkCommandRequest request{};
  request.code = 19;
  request.parameter = 0xFFFFFFFF;
  // With all bits set in the parameter, what remains in the mode request is the mask of bits a
  // peer may clear.
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->modeRequest, 0x5802FEu);
  // The logged value is the part that was dropped: 0xFFFFFFFF without 0x5802FE is 0xFFA7FD01.
  EXPECT_EQ(log.Count("aEf,FFA7FD01"), 1u);
}

TEST_F(EngineTest, PlatformCommandSetsTheNavigationPlatform) {
  TQkCommandRequest request{};
  request.code = 12;
  request.platform = 0;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->pending.navPlatform, 0);  // PEDESTRIAN
  // Request and engine number the platforms differently: 0 stays 0, but 1 becomes 2.
  request.platform = 1;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->pending.navPlatform, 2);  // VEHICLE
}

TEST_F(EngineTest, ClockBiasStepsTakeTheRequestsStep) {
  TQkCommandRequest request{};
  request.code = 21;
  request.clockBiasStep = {0, 0, 3, 250000000};
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->clockBiasStep.seconds, 3u);
  EXPECT_EQ(d_->clockBiasStep.nanoseconds, 250000000u);
  request.code = 32;  // the old LTE cold start steps by 2 s
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  // The request still carries 3.25 s, so exactly 2 s shows that code 32 does not use the field.
  EXPECT_EQ(d_->clockBiasStep.seconds, 2u);
  EXPECT_EQ(d_->clockBiasStep.nanoseconds, 0u);
}

TEST_F(EngineTest, IdleOnAndOffToggleTheRequestOnce) {
  LogCapture log;
  TQkCommandRequest on{};
  on.code = 24;
  TQkCommandRequest off{};
  off.code = 25;
  QkAgpsHandleCommandRequest(d_, 0x8014, 1, &on);
  EXPECT_EQ(d_->idleRequest, 1);
  QkAgpsHandleCommandRequest(d_, 0x8014, 1, &on);
  // Only a change of the idle request is logged; the second idle-on found it already set.
  EXPECT_EQ(log.Count("aE2"), 1u);
  QkAgpsHandleCommandRequest(d_, 0x8014, 1, &off);
  EXPECT_EQ(d_->idleRequest, 0);
  QkAgpsHandleCommandRequest(d_, 0x8014, 1, &off);
  EXPECT_EQ(log.Count("aE1"), 1u);
  // The counters include the repeats that changed nothing, unlike the log lines.
  EXPECT_EQ(d_->idleOnCount, 2u);
  EXPECT_EQ(d_->idleOffCount, 2u);
  // A pending wake-up wins over idle-on: the command uses up the flag and the idle request, 0
  // since the idle-off above, stays 0.
  d_->wakeUpPending = 1;
  QkAgpsHandleCommandRequest(d_, 0x8014, 1, &on);
  EXPECT_EQ(d_->wakeUpPending, 0);
  EXPECT_EQ(d_->idleRequest, 0);
}

TEST_F(EngineTest, SystemGoWakesTheModeRunnerWithoutAbort) {
  // The event has to exist before the command, because the handler signals it during the call.
  ASSERT_EQ(QkEventCreate(&d_->modeSwitchEvent, "ModeSwitch"), 0);
  TQkCommandRequest request{};
  request.code = 20;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  // The wait is given no time, so the event must already be set when the handler returns.
  EXPECT_EQ(QkEventWait(d_->modeSwitchEvent, 0), 0);
  EXPECT_EQ(d_->abort, 0);
  QkEventDestroy(&d_->modeSwitchEvent);
}

// A global because the callback is a plain function and cannot capture; -1 means not called, as
// shutdown passes 0.
int gClosed = -1;
void RecordClose(void*, int code) { gClosed = code; }

TEST_F(EngineTest, ShutdownCallsTheCloseCallbackAndLaterCommandsAreIgnored) {
  gClosed = -1;
  // The registry keeps a bare void pointer, so the compiler cannot check the signature;
  // RecordClose must match the way the engine calls it.
  ASSERT_EQ(QkContextRegister("CLOSE_CALLBACK", reinterpret_cast<void*>(&RecordClose)), 0);
  TQkCommandRequest request{};
  request.code = 17;
  ASSERT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(gClosed, 0);
  EXPECT_EQ(d_->resetRequested, 0);
  request.code = 2;
  // Success is returned although nothing happens: code 2 would otherwise set 0x6C069C, and no
  // second echo is sent.
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, &request), 0);
  EXPECT_EQ(d_->modeRequest, 0u);
  EXPECT_EQ(Engine().Sent(EQkMsgCommand).size(), 1u);
}

TEST_F(EngineTest, CommandWithoutPayloadAndCommandNames) {
  LogCapture log;
  EXPECT_EQ(QkAgpsHandleCommandRequest(d_, 0x8014, 1, nullptr), -1);
  EXPECT_EQ(QkAgpsHandleCommandRequest(nullptr, 0x8014, 1, nullptr), -1);
  EXPECT_EQ(log.Count("aE6"), 1u);
  EXPECT_TRUE(Engine().Sent(EQkMsgCommand).empty());
  EXPECT_STREQ(QkAgpsGetCommandName(1), "QKAGPS_CMD_RESET_TO_FACTORY");
  // The trailing tab belongs to the returned text, and the comparison is exact.
  EXPECT_STREQ(QkAgpsGetCommandName(17), "QK_CMD_SYSTEM_SHUTDOWN\t");
  EXPECT_STREQ(QkAgpsGetCommandName(33), "QKAGPS_CMD_RESET_UE_POSITIONING_STORED_INFORMATION\t");
  EXPECT_STREQ(QkAgpsGetCommandName(0), "INVALID_COMMAND_CODE");
  EXPECT_STREQ(QkAgpsGetCommandName(34), "INVALID_COMMAND_CODE");
}

}  // namespace
