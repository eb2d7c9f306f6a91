// A simulated driver on a virtual clock with request helpers, and a test signal of one PRN
// with a known code phase and Doppler (plain formulas, independent of the chip's capture).
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "sim/driver/sim_driver.h"
#include "sim/sky/ca_code.h"

// One PRN: at counter tick t the signal is amp x code[chip] x exp(j 2 pi f (t - t0) / fs), chip
// = floor((t - t0) / ticksPerChip - codePhase) mod 1023, plus unit-power complex noise.
struct TTestSignal {
  int prn = 7;
  double t0 = 0.0;         // counter tick of the reference instant
  double codePhase = 0.0;  // chips: the code epoch arrives codePhase chips after t0
  double dopplerHz = 0.0;
  double amplitude = 1.0;
  bool noise = true;
  double tcxoHz = 16368000.0;
  u8 code[1023];
  std::mt19937_64 rng{11};

  void Init() { SkyCaCodeGenerate(prn, code); }

  static int Render(void* context, double firstTick, double ticksPerSample, u32 count, float* iq) {
    auto* s = static_cast<TTestSignal*>(context);
    std::normal_distribution<double> n(0.0, std::sqrt(0.5));
    const double ticksPerChip = s->tcxoHz / 1.023e6;
    for (u32 k = 0; k < count; ++k) {
      const double t = firstTick + k * ticksPerSample - s->t0;
      long chip = static_cast<long>(std::floor(t / ticksPerChip - s->codePhase)) % 1023;
      if (chip < 0) chip += 1023;
      const double c = s->code[chip] ? -1.0 : 1.0;
      const double ph = 2.0 * std::numbers::pi * s->dopplerHz * t / s->tcxoHz;
      double i = s->amplitude * c * std::cos(ph), q = s->amplitude * c * std::sin(ph);
      if (s->noise) {
        i += n(s->rng);
        q += n(s->rng);
      }
      iq[2 * k] = static_cast<float>(i);
      iq[2 * k + 1] = static_cast<float>(q);
    }
    return static_cast<int>(count);
  }
};

class SimDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  void TearDown() override { SimDrvDestroy(&drv_); }

  void Make(void (*adjust)(TSimDrvConfig*)) {
    SimDrvDestroy(&drv_);
    TSimDrvConfig c;
    SimDrvConfigDefaults(&c);
    c.virtualClock = true;
    c.source = {&signal_, TTestSignal::Render, nullptr, true};
    if (adjust != nullptr) adjust(&c);
    signal_.tcxoHz = c.tcxoHz;
    signal_.Init();
    ASSERT_EQ(SimDrvCreate(&c, &drv_), 0);
  }

  // Sends a request with up to six input words; the call's result. status() and u32At() read
  // the reply.
  int Req(u32 code, std::initializer_list<u32> words = {}) {
    return SimDrvCall(drv_, code, words, buf_, nullptr);
  }
  s32 status() const { return static_cast<s32>(u32At(0)); }
  u32 u32At(u32 off) const {
    return u32{buf_[off]} | u32{buf_[off + 1]} << 8 | u32{buf_[off + 2]} << 16 |
           u32{buf_[off + 3]} << 24;
  }
  s32 Write(u32 address, u32 value) {
    EXPECT_EQ(Req(ESimCmdWriteReg, {address, value}), 0);
    return status();
  }
  u32 Read(u32 address) {
    EXPECT_EQ(Req(ESimCmdReadReg, {address}), 0);
    EXPECT_EQ(status(), 0);
    return u32At(220);
  }
  // Oscillator on and the counter enabled, as the engine does it.
  void EnableCounter() {
    ASSERT_EQ(Req(ESimCmdTcxoEnable, {1}), 0);
    Write(kSimRegControl + 4, kSimControlCounterEnable);
  }
  u64 Latch() {
    Write(kSimRegCapturedTimer, 0x55);
    Write(kSimRegCapturedTimer + 4, 0xAA);
    return u64{Read(kSimRegCapturedTimer + 4)} << 32 | Read(kSimRegCapturedTimer);
  }
  // Allocates the snap buffer and arms the timer ahead ticks from now; the start tick.
  u64 Arm(u32 bufferBytes, u64 ahead) {
    if (SimDrvMap(drv_, 1) == nullptr) {
      EXPECT_EQ(Req(ESimCmdAllocBuff, {bufferBytes}), 0);
      EXPECT_EQ(status(), 0);
    }
    const u64 start = Latch() + ahead;
    Write(kSimRegTimerStart, static_cast<u32>(start));
    Write(kSimRegTimerStart + 4, static_cast<u32>(start >> 32));
    return start;
  }
  u8* Buffer(u32 length) { return SimDrvMap(drv_, length); }

  TSimDriver* drv_ = nullptr;
  TTestSignal signal_;
  u8 buf_[kSimDrvOutputBytes];
};
