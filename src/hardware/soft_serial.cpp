// Soft serial writer of the RF programming line (see soft_serial.h).
#include "hardware/soft_serial.h"

#include <atomic>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "common/time.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"

namespace {

// Busy pauses between host GPIO changes (loop turns of the handset's writer).
constexpr u32 kOrmelPause = 2500;
// This counts loop turns and not time, so the real delay depends on the processor's speed.
constexpr u32 kQka2400Pause = 200000;

// The fence keeps the compiler from removing an otherwise empty loop. The calling thread stays
// busy throughout.
void BusyPause(u32 turns) {
  for (u32 i = 0; i < turns; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---- host GPIO lines ------------------------------------------------------------------------

int Host(TQkSoftSerial* s, u32 line, u32 value, u32 pause) {
  // The pause follows the write even when the write failed, so the line has time to settle before
  // the next change.
  const int rc = QKX7100_BusHostGpioWrite(s->hw, line, value);
  BusyPause(pause);
  return rc;
}

int HostRead(TQkSoftSerial* s, u32 line, u32* value) {
  return QKX7100_BusHostGpioRead(s->hw, line, value);
}

// Runs steps while they succeed; the first error.
template <typename... F>
int Steps(F... f) {
  // The comma fold calls the steps from left to right and skips the rest once rc is negative. The
  // steps are passed as lambdas because plain calls as arguments would all run first, in an
  // unspecified order.
  int rc = 0;
  ((rc >= 0 ? (rc = f(), 0) : 0), ...);
  return rc;
}

// ---- chip GPIO lines ------------------------------------------------------------------------

void Chip(TQkSoftSerial* s, u32 pin, u32 value) {
  // Shifting a 32-bit value by 32 or more is undefined, so such pins are ignored. Only the shadow
  // changes here. Several calls followed by one ChipWrite move their lines together.
  if (pin >= 32) return;
  if (value != 0) {
    s->ioShadow[0] |= 1u << pin;
  } else {
    s->ioShadow[0] &= ~(1u << pin);
  }
}

int ChipWrite(TQkSoftSerial* s) {
  return QKX7100_WriteRegister(s->hw, QKREG_IO_CFG, s->ioShadow[0], s->ioShadow[1]);
}

// Writes the register at once, so consecutive calls give separate edges in a fixed order.
int ChipSet(TQkSoftSerial* s, u32 pin, u32 value) {
  Chip(s, pin, value);
  return ChipWrite(s);
}

// ChipWrite sends the whole register, so a fresh copy is taken first to keep bits that other code,
// such as OrmelPreInit, has changed.
int ChipReadShadow(TQkSoftSerial* s) {
  return QKX7100_ReadRegister(s->hw, QKREG_IO_CFG, &s->ioShadow[0], &s->ioShadow[1]);
}

// Sends one word between the wordStart and wordStop methods, where wordStop may also check the
// acknowledge. The first error ends the word and skips wordStop. The bit count must not exceed 32.
int WordWriteCommon(TQkSoftSerial* s, u32 word, u32 bits, u32 order) {
  int rc = s->methods->wordStart(s);
  for (u32 i = 0; rc >= 0 && i < bits; ++i) {
    // With 8 bits, the word 162 goes out as 1,0,1,0,0,0,1,0 in order 0 and as 0,1,0,0,0,1,0,1
    // otherwise.
    const u32 bit = order == 0 ? (word >> (bits - 1 - i)) & 1u : (word >> i) & 1u;
    rc = s->methods->bitWrite(s, bit, i);
  }
  if (rc < 0) return rc;
  return s->methods->wordStop(s);
}

int Nothing(TQkSoftSerial*) { return 0; }

// ---- Ormel on host GPIOs --------------------------------------------------------------------

int OrmelHostStreamStart(TQkSoftSerial* s, u32) {
  constexpr u32 p = kOrmelPause;
  // Brings the lines to their idle high level before pulsing reset low. Chip select is optional,
  // as id 0 means that no line is assigned. Only the reset levels are held for a pause.
  return Steps([&] { return Host(s, s->data, 1, 0); },
               [&] { return s->cs != 0 ? Host(s, s->cs, 1, 0) : 0; },
               [&] { return Host(s, s->clk, 1, 0); }, [&] { return Host(s, s->reset, 1, p); },
               [&] { return Host(s, s->reset, 0, p); }, [&] { return Host(s, s->reset, 1, p); });
}
// Leaves clock and data high, the idle state from which the next stream begins.
int OrmelHostStreamStop(TQkSoftSerial* s) {
  return Steps([&] { return Host(s, s->clk, 1, 0); },
               [&] { return Host(s, s->data, 1, kOrmelPause); });
}
// Data falls while the clock is still high, as in an I2C start condition. Swapping the two steps
// would lose that mark.
int OrmelHostSequenceStart(TQkSoftSerial* s) {
  return Steps([&] { return Host(s, s->data, 0, kOrmelPause); },
               [&] { return Host(s, s->clk, 0, kOrmelPause); });
}
// The reverse order of the start: the clock is raised first, then data.
int OrmelHostSequenceStop(TQkSoftSerial* s) {
  return Steps([&] { return Host(s, s->clk, 1, kOrmelPause); },
               [&] { return Host(s, s->data, 1, kOrmelPause); });
}
// Data changes only while the clock is low and is held through the high pulse. After the eighth
// bit the data line is read and the level dropped; the acknowledge itself is judged in
// OrmelHostWordStop.
int OrmelHostBitWrite(TQkSoftSerial* s, u32 bit, u32 index) {
  BusyPause(kOrmelPause);
  u32 level = 0;
  return Steps([&] { return Host(s, s->data, bit, kOrmelPause); },
               [&] { return Host(s, s->clk, 1, kOrmelPause); },
               [&] { return Host(s, s->clk, 0, 0); },
               [&] { return index == 7 ? HostRead(s, s->data, &level) : 0; });
}
// Gives a ninth clock pulse and samples data while the clock is high. Low means acknowledged, and
// high returns kQkHwRfNoAck, the code on which QkHardwareInitRfFrontEnd repeats the stream. The
// clock is lowered before the level is judged, so it ends low in both cases.
int OrmelHostWordStop(TQkSoftSerial* s) {
  u32 level = 0;
  const int rc = Steps([&] { return Host(s, s->clk, 1, kOrmelPause); },
                       [&] { return HostRead(s, s->data, &level); },
                       [&] { return Host(s, s->clk, 0, kOrmelPause); });
  if (rc < 0) return rc;
  if (level != 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1vF");
    return kQkHwRfNoAck;
  }
  return 0;
}

// ---- Ormel on chip GPIOs --------------------------------------------------------------------

int OrmelChipStreamStart(TQkSoftSerial* s, u32) {
  u32 low = 0, high = 0;
  int rc = QKX7100_ReadRegister(s->hw, QKREG_AGPS_INT_EN, &low, &high);
  if (rc >= 0) {
    // Bit 8 is the one OrmelChipWordStop polls in the raw register, so it is disabled as an
    // interrupt here along with bits 22 and 23.
    low &= ~((1u << 8) | (1u << 22) | (1u << 23));
    rc = QKX7100_WriteRegister(s->hw, QKREG_AGPS_INT_EN, low, high);
  }
  if (rc >= 0) rc = ChipReadShadow(s);
  if (rc < 0) return rc;
  // Both lines go high in a single register write. Unlike the host variant, this one does not
  // drive chip select or reset.
  Chip(s, s->clk, 1);
  Chip(s, s->data, 1);
  return ChipWrite(s);
}
int OrmelChipStreamStop(TQkSoftSerial* s) {
  Chip(s, s->clk, 1);
  Chip(s, s->data, 1);
  return ChipWrite(s);
}
// Needs two register writes, as one combined write would lose the order of data before clock.
int OrmelChipSequenceStart(TQkSoftSerial* s) {
  return Steps([&] { return ChipSet(s, s->data, 0); }, [&] { return ChipSet(s, s->clk, 0); });
}
int OrmelChipSequenceStop(TQkSoftSerial* s) {
  return Steps([&] { return ChipSet(s, s->clk, 1); }, [&] { return ChipSet(s, s->data, 1); });
}
// Has no busy pauses, so the time taken by the three register writes sets the pace of the clock.
int OrmelChipBitWrite(TQkSoftSerial* s, u32 bit, u32) {
  return Steps([&] { return ChipSet(s, s->data, bit); }, [&] { return ChipSet(s, s->clk, 1); },
               [&] { return ChipSet(s, s->clk, 0); });
}
// The acknowledge is read from bit 8 of the raw interrupt register during the ninth clock. The bit
// is cleared once the clock is high, so that an older event is not taken for this word's answer.
// The sense is opposite to the host variant: here a set bit means acknowledged.
int OrmelChipWordStop(TQkSoftSerial* s) {
  u32 raw = 0, rawHigh = 0;
  const int rc = Steps(
      [&] { return ChipSet(s, s->clk, 1); },
      [&] { return QKX7100_WriteRegister(s->hw, QKREG_AGPS_INT_CLR, 256, 0); },
      [&] { return QKX7100_ReadRegister(s->hw, QKREG_AGPS_RAW_INT, &raw, &rawHigh); },
      [&] { return ChipSet(s, s->clk, 0); });
  if (rc < 0) return rc;
  if ((raw & 0x100) == 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "d37,%d", raw);
    return kQkHwRfNoAck;
  }
  return 0;
}

// ---- QKA2400 on host GPIOs ------------------------------------------------------------------

int Qka2400HostStreamStart(TQkSoftSerial* s, u32) {
  // Holds reset low for one long pause and then leaves it high for the rest of the stream.
  return Steps([&] { return Host(s, s->reset, 0, kQka2400Pause); },
               [&] { return Host(s, s->reset, 1, 0); });
}
// The register read comes first, so its failure stops the sequence before a line moves. The host
// lines themselves do not use the shadow.
int Qka2400HostSequenceStart(TQkSoftSerial* s) {
  return Steps([&] { return ChipReadShadow(s); },
               [&] { return Host(s, s->cs, 0, kQka2400Pause); },
               [&] { return Host(s, s->clk, 0, kQka2400Pause); },
               [&] { return Host(s, s->data, 0, kQka2400Pause); });
}
// Chip select stays low for the bits of a word and goes high after the last one, so each word is
// framed separately.
int Qka2400HostWordStart(TQkSoftSerial* s) { return Host(s, s->cs, 0, 0); }
// Data is set while the clock is low and is stable for a full pause before the rising edge. The
// clock is left high until the next bit.
int Qka2400HostBitWrite(TQkSoftSerial* s, u32 bit, u32) {
  return Steps([&] { return Host(s, s->clk, 0, kQka2400Pause); },
               [&] { return Host(s, s->data, bit, kQka2400Pause); },
               [&] { return Host(s, s->clk, 1, kQka2400Pause); });
}
int Qka2400HostWordStop(TQkSoftSerial* s) { return Host(s, s->cs, 1, 0); }
// Takes all three lines low between sequences, chip select included.
int Qka2400HostSequenceStop(TQkSoftSerial* s) {
  return Steps([&] { return Host(s, s->cs, 0, 0); }, [&] { return Host(s, s->clk, 0, 0); },
               [&] { return Host(s, s->data, 0, 0); });
}
int NothingCount(TQkSoftSerial*, u32) { return 0; }

// ---- QKA2400 on chip GPIOs ------------------------------------------------------------------

int Qka2400ChipStreamStart(TQkSoftSerial* s, u32) {
  // The shadow is loaded before the first ChipSet, which would otherwise write stale bits. Reset
  // must go low in a write of its own, while its release can share one with chip select.
  return Steps([&] { return ChipReadShadow(s); }, [&] { return ChipSet(s, s->reset, 0); },
               [&] {
                 Chip(s, s->reset, 1);
                 Chip(s, s->cs, 1);
                 return ChipWrite(s);
               });
}
// Serves as both start and stop of a sequence: chip select and clock high, data low, all in one
// write. The host variant rests with the three lines low instead.
int Qka2400ChipFrame(TQkSoftSerial* s) {
  Chip(s, s->cs, 1);
  Chip(s, s->clk, 1);
  Chip(s, s->data, 0);
  return ChipWrite(s);
}
int Qka2400ChipWordStart(TQkSoftSerial* s) { return ChipSet(s, s->cs, 0); }
// The same clock phases as in the host variant, without the pauses.
int Qka2400ChipBitWrite(TQkSoftSerial* s, u32 bit, u32) {
  return Steps([&] { return ChipSet(s, s->clk, 0); }, [&] { return ChipSet(s, s->data, bit); },
               [&] { return ChipSet(s, s->clk, 1); });
}
int Qka2400ChipWordStop(TQkSoftSerial* s) { return ChipSet(s, s->cs, 1); }

// ---- "THIRD_PARTY": the driver's RF control byte --------------------------------------------

int ThirdPartyBitWrite(TQkSoftSerial*, u32, u32) { return 0; }
// Sends the word least significant byte first, one byte more than bits / 8. With 8 bits, 0x1A05
// goes out as 0x05 and then 0x1A. The bit order argument has no effect here.
int ThirdPartyWordWrite(TQkSoftSerial* s, u32 word, u32 bits, u32) {
  const u32 bytes = bits / 8 + 1;
  for (u32 i = 0; i < bytes; ++i) {
    // From the fifth byte on, zero is sent, since the shift would reach 32 bits.
    const int rc = QKX7100_WriteRFControl(s->hw, i < 4 ? (word >> (8 * i)) & 0xFF : 0);
    if (rc < 0) return rc;
  }
  return 0;
}

// The entries are positional and must follow the order of the members in TQkSoftSerialMethods.
const TQkSoftSerialMethods kOrmelHost = {
    OrmelHostStreamStart, OrmelHostStreamStop, OrmelHostSequenceStart, OrmelHostSequenceStop,
    Nothing,              OrmelHostWordStop,   OrmelHostBitWrite,      WordWriteCommon};
const TQkSoftSerialMethods kOrmelChip = {
    OrmelChipStreamStart, OrmelChipStreamStop, OrmelChipSequenceStart, OrmelChipSequenceStop,
    Nothing,              OrmelChipWordStop,   OrmelChipBitWrite,      WordWriteCommon};
const TQkSoftSerialMethods kQka2400Host = {
    Qka2400HostStreamStart, Nothing,             Qka2400HostSequenceStart, Qka2400HostSequenceStop,
    Qka2400HostWordStart,   Qka2400HostWordStop, Qka2400HostBitWrite,      WordWriteCommon};
const TQkSoftSerialMethods kQka2400Chip = {
    Qka2400ChipStreamStart, Nothing,             Qka2400ChipFrame,    Qka2400ChipFrame,
    Qka2400ChipWordStart,   Qka2400ChipWordStop, Qka2400ChipBitWrite, WordWriteCommon};
// Only the word writer does any work, so sequences differ on the wire just by their pauses. It
// never calls the bit entry, and no acknowledge is checked.
const TQkSoftSerialMethods kThirdParty = {NothingCount, Nothing, Nothing,            Nothing,
                                          Nothing,      Nothing, ThirdPartyBitWrite, ThirdPartyWordWrite};

}  // namespace

// Copies the line numbers and the current I/O configuration, so later changes in the hardware
// object do not reach this writer. *writer is set only on success, and a writer it already pointed
// to is not released.
int QkSoftSerialCreate(TQkSoftSerial** writer, TQkHardware* hw, u32 type, u32 cs, u32 clk,
                       u32 data, u32 reset) {
  if (writer == nullptr || hw == nullptr) return EQkInvalidArgument;
  TQkSoftSerial* s = nullptr;
  const int rc = QkMemoryAllocate(&s, sizeof(TQkSoftSerial), "Global", "softserial");
  if (rc < 0) return rc;
  // Chip select alone decides between chip and host lines for all four, so they have to be of one
  // kind. With NA as chip select, the host methods are used.
  const bool chip = (cs & kQkHwChipGpio) != 0;
  s->type = type;
  s->hw = hw;
  s->cs = cs & ~kQkHwChipGpio;
  s->clk = clk & ~kQkHwChipGpio;
  s->data = data & ~kQkHwChipGpio;
  s->reset = reset & ~kQkHwChipGpio;
  s->ioShadow[0] = hw->ioConfig[0];
  s->ioShadow[1] = hw->ioConfig[1];
  switch (type) {
    case QKRF_TYPE_ORMEL: s->methods = chip ? &kOrmelChip : &kOrmelHost; break;
    case QKRF_TYPE_QKA2400: s->methods = chip ? &kQka2400Chip : &kQka2400Host; break;
    case QKRF_TYPE_THIRD_PARTY: s->methods = &kThirdParty; break;
    // A type without methods still gets a writer, and QkSoftSerialWrite rejects it with
    // EQkInvalidArgument.
    default: s->methods = nullptr; break;
  }
  *writer = s;
  return 0;
}

int QkSoftSerialDestroy(TQkSoftSerial** writer) {
  if (writer == nullptr || *writer == nullptr) return EQkNullPointer;
  return QkMemoryFree(writer);
}

// Walks the stream by the counts stored in it. For 1, 3, 26, 5, 3 it sends one sequence with the
// words 26 and 5, then waits 3 ms. Each sequence is checked against the stream length only when it
// is reached, so earlier ones may already have been sent when an error is found.
int QkSoftSerialWrite(TQkSoftSerial* s, const u32* stream, u32 streamWords, u32 bits, u32 order) {
  if (s == nullptr || stream == nullptr || s->methods == nullptr || streamWords == 0) {
    return EQkInvalidArgument;
  }
  const TQkSoftSerialMethods& m = *s->methods;
  const u32 n = stream[0];
  int rc = m.streamStart(s, n);
  u32 at = 1;
  for (u32 q = 0; rc >= 0 && q < n; ++q) {
    // {c, c - 1 words, pause}: c + 1 words from here, all inside the stream.
    if (at >= streamWords || stream[at] == 0 || stream[at] > streamWords - at - 1) {
      rc = EQkInvalidData;
      break;
    }
    const u32 c = stream[at];
    rc = m.sequenceStart(s);
    // The header counts itself, so the words are at offsets 1 to c - 1 and the pause at offset c.
    // A header of 1 sends no words.
    for (u32 w = 1; rc >= 0 && w < c; ++w) rc = m.wordWrite(s, stream[at + w], bits, order);
    if (rc >= 0) rc = m.sequenceStop(s);
    const u32 pause = stream[at + c];
    at += c + 1;
    // The stream holds milliseconds, and the sleep takes them times 1000.
    if (rc >= 0 && pause != 0) QkTimeSleep(pause * 1000);
  }
  // Runs after an error too, so that the lines return to idle. An earlier error takes precedence
  // over the result of the stop.
  const int stop = m.streamStop(s);
  return rc < 0 ? rc : stop;
}

int QkSoftSerialRead(TQkSoftSerial*) { return 0; }
