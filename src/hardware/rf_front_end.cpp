// RF front-end descriptors, serial-line naming, programming streams and the main NCO step
// (see rf_front_end.h).
#include "hardware/rf_front_end.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"
#include "hardware/hardware.h"
#include "hardware/hw_bus.h"
#include "hardware/soft_serial.h"

namespace {

// The length reported for the block, which is longer than what is sent. QkRfOrmelStreamBuild fills
// 1 count word, 20 words for the long sequence and 8 times 6 for the short ones, 69 in all. The
// last six stay zero, and QkSoftSerialWrite stops by sequence count before it reaches them.
constexpr u32 kOrmelStreamWords = 75;
constexpr u32 kMaxPauseUs = 1999999;

// Gives bit 22 of the I/O register a low-to-high edge while bits 20, 21 and 23 are held high. It
// takes two writes, since a single one would have no low phase. The register is read first so that
// the other bits keep their values, and the result stays in hw->ioConfig, which QkSoftSerialCreate
// copies into a new writer.
int OrmelPreInit(TQkHardware* hw) {
  int rc = QKX7100_ReadRegister(hw, QKREG_IO_CFG, &hw->ioConfig[0], &hw->ioConfig[1]);
  if (rc < 0) return rc;
  hw->ioConfig[0] &= ~(1u << 22);
  hw->ioConfig[0] |= (1u << 20) | (1u << 21) | (1u << 23);
  rc = QKX7100_WriteRegister(hw, QKREG_IO_CFG, hw->ioConfig[0], hw->ioConfig[1]);
  if (rc < 0) return rc;
  hw->ioConfig[0] |= 1u << 22;
  return QKX7100_WriteRegister(hw, QKREG_IO_CFG, hw->ioConfig[0], hw->ioConfig[1]);
}

// The count is 0 until an init text has been parsed, and QkHardwareInitRfFrontEnd turns that 0
// into EQkInvalidData before it allocates a block.
int TextStreamLength(TQkHardware*, const TQkRfFrontEnd* fe, u32, u32* words) {
  if (fe == nullptr || words == nullptr) return EQkInvalidArgument;
  *words = fe->streamCount;
  return 0;
}

// A block larger than the stored stream is accepted, and the words past streamCount are then left
// as they were.
int TextStreamBuild(TQkHardware*, const TQkRfFrontEnd* fe, u32, u32* block, u32 words) {
  if (fe == nullptr || block == nullptr || words < fe->streamCount) return EQkInvalidArgument;
  std::memcpy(block, fe->stream, fe->streamCount * sizeof(u32));
  return 0;
}

// These stand in so that the descriptor has no null pointers. QkHardwareInitRfFrontEnd returns for
// the unmanaged type before it would call them.
int NoStreamLength(TQkHardware*, const TQkRfFrontEnd*, u32, u32* words) {
  if (words != nullptr) *words = 0;
  return 0;
}
int NoStreamBuild(TQkHardware*, const TQkRfFrontEnd*, u32, u32*, u32) { return 0; }
int NoPreInit(TQkHardware*) { return 0; }

// Words go out as 8 bits, most significant first. The host bit writer relies on that width,
// because it treats bit index 7 as the last of a word.
const TQkRfFrontEnd kOrmel = {
    "ORMEL", QKRF_TYPE_ORMEL, 0, 8, 0, 16368000, kQkRfDefaultLoHz, 0.0, 4,
    QkRfOrmelStreamLength, QkRfOrmelStreamBuild, OrmelPreInit, 0, 0, {}};
const TQkRfFrontEnd kThirdParty = {
    "THIRD_PARTY", QKRF_TYPE_THIRD_PARTY, 1, 8, 0, 16368000, kQkRfDefaultLoHz, 0.0, 4,
    TextStreamLength, TextStreamBuild, NoPreInit, kQkRfFlagReprogram, 0, {}};
// The oscillator starts at 0 Hz here, so the NCO step follows a real front end only after
// QkHardwareRfFloSet.
const TQkRfFrontEnd kUnmanaged = {
    "UNMANAGED", QKRF_TYPE_UNMANAGED, 0, 8, 0, 16368000, 0, 0.0, 4,
    NoStreamLength, NoStreamBuild, NoPreInit, 0, 0, {}};

// The first five values become words 5 to 9 of the long Ormel sequence and the sixth becomes word
// 14, counting from 0.
constexpr u32 kTcxo16368[6] = {64, 2, 0, 0, 11, 8};
constexpr u32 kTcxo26000[6] = {104, 115, 0, 122, 7, 168};

// Finds the oscillator settings by the exact decimal text of the frequency, so 16368001 Hz is not
// matched to 16368000. On a miss it logs the frequency, the number of known ones and each of their
// names, and leaves *cfg alone.
int GetOrmelConfig(u32 tcxoHz, const u32** cfg) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(tcxoHz));
  intptr_t value = 0;
  if (QkLookupGet(gTcxoFreqLookup, text, nullptr, &value, nullptr) >= 0) {
    *cfg = reinterpret_cast<const u32*>(value);
    return 0;
  }
  u32 count = 0;
  QkLookupCount(gTcxoFreqLookup, &count);
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, "GetOrmelConfig", "a1vP,%d",
                        static_cast<int>(tcxoHz));
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, "GetOrmelConfig", "a1vO,%d",
                        static_cast<int>(count));
  // Counting down with i - 1 as the index lets the unsigned counter end at 0 without wrapping.
  for (u32 i = count; i > 0; --i) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, "GetOrmelConfig", "a1vN,%s",
                          gTcxoFreqLookup[i - 1].name);
  }
  return EQkNotFound;
}

// Stores the id only when the name is valid, so a bad name keeps the former line. An existing
// serial writer holds its own copy of the ids, so a change takes effect at the next
// QkHardwareRfSerialInit. The index must be 0 to 3, in the order chip select, clock, data, reset.
int SetLine(TQkHardware* hw, u32 index, const char* name) {
  if (hw == nullptr) return EQkInvalidArgument;
  u32 id = 0;
  const int rc = QkHardwareGpioNameToId(name, &id);
  if (rc < 0) return rc;
  hw->rfGpio[index] = id;
  return 0;
}

// Decimal digits only, at least one, below 2^27.
bool ParsePin(const char* text, u32* pin) {
  if (*text == '\0') return false;
  u32 v = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<u32>(*text - '0');
    // Testing after each digit keeps the next multiplication by ten within 32 bits, and leaves the
    // chip flag bit clear for the caller to set.
    if (v >= kQkHwChipGpio) return false;
  }
  *pin = v;
  return true;
}

}  // namespace

// The table is passed without a length, so the row with the null name has to stay last. Both
// spellings of the Ormel name lead to one descriptor, whose own name is in capitals.
const TQkLookupEntry gRfFrontEndTable[] = {
    {"THIRD_PARTY", reinterpret_cast<intptr_t>(&kThirdParty)},
    {"UNMANAGED", reinterpret_cast<intptr_t>(&kUnmanaged)},
    {"ORMEL", reinterpret_cast<intptr_t>(&kOrmel)},
    {"ormel", reinterpret_cast<intptr_t>(&kOrmel)},
    {nullptr, 0},
};

const TQkLookupEntry gTcxoFreqLookup[] = {
    {"16368000", reinterpret_cast<intptr_t>(kTcxo16368)},
    {"26000000", reinterpret_cast<intptr_t>(kTcxo26000)},
    {nullptr, 0},
};

int QkRfFrontEndGet(const char* name, const TQkRfFrontEnd** out) {
  if (name == nullptr || out == nullptr) return EQkInvalidArgument;
  intptr_t value = 0;
  if (QkLookupGet(gRfFrontEndTable, name, nullptr, &value, nullptr) < 0) return EQkNotFound;
  *out = reinterpret_cast<const TQkRfFrontEnd*>(value);
  return 0;
}

// Copying the built-in descriptor discards an LO, sigma-delta offset or init text set earlier, so
// those setters must run after the selection. The four line ids are kept. A serial writer made for
// the former type stays in place until QkHardwareRfSerialInit replaces it.
int QkHardwareSelectRfFrontEnd(TQkHardware* hw, const char* name) {
  if (hw == nullptr || name == nullptr) return EQkInvalidArgument;
  const TQkRfFrontEnd* fe = nullptr;
  const int rc = QkRfFrontEndGet(name, &fe);
  if (rc < 0) {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "d25,%s,%d", name, rc);
    return rc;
  }
  hw->rfStorage = *fe;
  // The pointer leads into the same object, so values written to rfStorage are seen through
  // rfFrontEnd. A plain copy of the hardware object would still point at the storage of the first
  // one.
  hw->rfFrontEnd = &hw->rfStorage;
  qkxlog_with_arguments(QKLOG_INFO, kQkLogModuleHw, __func__, "d1U,%s", name);
  return 0;
}

int QkHardwareGetRfFrontEnd(TQkHardware* hw, const char** name) {
  if (hw == nullptr || name == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  *name = hw->rfFrontEnd->name;
  return 0;
}

// Maps a host pin to 128 times the letter's position plus the pin, so GPB5 gives 2 * 128 + 5 =
// 261. Letters count from 1, which makes GPA0 equal to 128 and leaves 0 free for NA. A chip pin is
// its number with the chip flag set. *id is written only on success.
int QkHardwareGpioNameToId(const char* name, u32* id) {
  if (name == nullptr || id == nullptr) return EQkInvalidArgument;
  u32 pin = 0;
  if (std::strcmp(name, "NA") == 0) {
    *id = 0;
    return 0;
  }
  if (std::strncmp(name, "GP", 2) == 0 && name[2] != '\0') {
    const char port = name[2];
    if (port < 'A' || port > 'Z') {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1vW,%s", name);
      return EQkInvalidData;
    }
    // The limit of 128 keeps the pins of one letter from running into the ids of the next.
    if (!ParsePin(name + 3, &pin) || pin >= 128) return EQkInvalidData;
    *id = static_cast<u32>(port - 'A' + 1) * 128 + pin;
    return 0;
  }
  // Numbers of 32 and above pass here, but the serial writer's Chip ignores them.
  if (std::strncmp(name, "QKO", 3) == 0 && ParsePin(name + 3, &pin)) {
    *id = pin | kQkHwChipGpio;
    return 0;
  }
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, __func__, "a1vW,%s", name);
  return EQkInvalidData;
}

int QkHardwareRfCsSet(TQkHardware* hw, const char* name) { return SetLine(hw, 0, name); }
int QkHardwareRfClkSet(TQkHardware* hw, const char* name) { return SetLine(hw, 1, name); }
int QkHardwareRfDataSet(TQkHardware* hw, const char* name) { return SetLine(hw, 2, name); }
int QkHardwareRfResetSet(TQkHardware* hw, const char* name) { return SetLine(hw, 3, name); }

// Needs a selected front end. The new value feeds the NCO step calculation alone, since neither
// stream builder reads loHz.
int QkHardwareRfFloSet(TQkHardware* hw, u32 hz) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  hw->rfStorage.loHz = hz;
  return 0;
}
int QkHardwareRfFloGet(TQkHardware* hw, u32* hz) {
  if (hw == nullptr || hz == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  *hz = hw->rfFrontEnd->loHz;
  return 0;
}
// The offset is added to loHz in MainNcoStep and lasts until the next selection.
int QkHardwareRfSdDeltaSet(TQkHardware* hw, f64 hz) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  hw->rfStorage.sdOffsetHz = hz;
  return 0;
}
int QkHardwareRfSdDeltaGet(TQkHardware* hw, f64* hz) {
  if (hw == nullptr || hz == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  *hz = hw->rfFrontEnd->sdOffsetHz;
  return 0;
}

// The text goes into the hardware object's own descriptor. It is accepted for whichever front end
// is selected, but only the text stream functions read it back.
int QkHardwareRfInitSequenceSet(TQkHardware* hw, const char* text) {
  if (hw == nullptr || text == nullptr) return EQkInvalidArgument;
  if (hw->rfFrontEnd == nullptr) return EQkNullPointer;
  return QkRfFrontEndInitStreamStringParse(&hw->rfStorage, text);
}

// Turns comma-separated items into the layout QkSoftSerialWrite reads: a sequence count, then for
// each sequence its word count plus one, its words and a pause in milliseconds. Items are hex
// pairs or a pause in microseconds that closes the sequence. For example, 1A:05,$:2500 becomes 1,
// 3, 26, 5, 3. An empty text gives the single word 0, and a comma at the very end is accepted.
int QkRfFrontEndInitStreamStringParse(TQkRfFrontEnd* fe, const char* text) {
  if (fe == nullptr || text == nullptr) return EQkInvalidArgument;
  // Parsing fills a local array, so an error part way leaves the descriptor untouched.
  u32 words[kQkRfStreamWords] = {};
  u32 used = 1;    // word 0: the sequence count
  u32 header = 0;  // header slot of the open sequence, 0 when none is open
  u32 data = 0;
  u32 sequences = 0;
  const char* p = text;
  const auto bad = [text]() {
    qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleHw, "QkRfFrontEndInitStreamStringParse",
                          "a1vM,%s", text);
    return EQkInvalidData;
  };
  const auto take = [&](u32 value) {
    if (used >= kQkRfStreamWords) return false;
    words[used++] = value;
    return true;
  };
  // Reserves the header slot with 0, because the word count is known only when the pause arrives.
  // Slot 0 holds the sequence count, so a header of 0 can mean that no sequence is open.
  const auto open = [&]() {
    if (header != 0) return true;
    header = used;
    return take(0);
  };
  while (*p != '\0') {
    if (*p == '$') {
      // Without this test, the jump over two characters could pass the terminator. The second
      // character is skipped whatever it is.
      if (p[1] == '\0') return bad();
      p += 2;  // the marker and its separator
      u32 us = 0;
      const char* start = p;
      for (; *p >= '0' && *p <= '9'; ++p) {
        us = us * 10 + static_cast<u32>(*p - '0');
        if (us > kMaxPauseUs) return bad();
      }
      // A pause with no data before it is allowed, and makes a sequence with header 1 and no
      // words.
      if (p == start || !open()) return bad();
      words[header] = data + 1;
      // Rounds up to whole milliseconds so that a pause is never shortened: 1 gives 1, 2500 gives
      // 3 and 1999999 gives 2000.
      if (!take((us + 999) / 1000)) return bad();
      ++sequences;
      header = 0;
      data = 0;
    } else {
      u32 pair[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const char* start = p;
        for (;; ++p) {
          const char c = *p;
          u32 digit = 0;
          if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
          } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
          } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
          } else {
            break;
          }
          // Eight hex digits fill 32 bits, so a ninth is refused before it can shift the first one
          // out.
          if (p - start >= 8) return bad();
          pair[k] = pair[k] << 4 | digit;
        }
        if (p == start) return bad();
        if (k == 0) {
          if (*p != ':') return bad();
          ++p;
        }
      }
      if (!open() || !take(pair[0]) || !take(pair[1])) return bad();
      data += 2;
    }
    if (*p == ',') {
      ++p;
    } else if (*p != '\0') {
      return bad();
    }
  }
  // A sequence left open (data without its pause) is malformed.
  if (header != 0) return bad();
  words[0] = sequences;
  // Copies the whole array, so the zeros after the last used word wipe out a longer earlier
  // stream.
  std::memcpy(fe->stream, words, sizeof words);
  fe->streamCount = used;
  return 0;
}

int QkRfOrmelStreamLength(TQkHardware*, const TQkRfFrontEnd*, u32 initType, u32* words) {
  if (words == nullptr) return EQkInvalidArgument;
  if (initType != 1 && initType != 2) return EQkNotSupported;
  *words = kOrmelStreamWords;
  return 0;
}

// Writes one sequence of 18 words and eight of 4 words in the layout that QkSoftSerialWrite walks.
// The init type changes a single word, and the oscillator supplies six. The oscillator lookup
// comes before the first write, so an unsupported frequency leaves the block untouched.
int QkRfOrmelStreamBuild(TQkHardware* hw, const TQkRfFrontEnd*, u32 initType, u32* block,
                         u32 words) {
  if (hw == nullptr || block == nullptr) return EQkInvalidArgument;
  if (initType != 1 && initType != 2) return EQkNotSupported;
  if (words < kOrmelStreamWords) return EQkGeneralError;
  const u32* cfg = nullptr;
  const int rc = GetOrmelConfig(hw->tcxoHz, &cfg);
  if (rc < 0) return rc;
  const u32 m = initType == 1 ? 49 : 177;
  const u32 first[18] = {136, 0, 24, 31, 0, cfg[0], cfg[1], cfg[2], cfg[3], cfg[4],
                         0,   144, 255, 19, cfg[5], m, 151, 255};
  static constexpr u32 kShort[8][4] = {{136, 14, 162, 64}, {136, 14, 162, 0}, {136, 14, 151, 92},
                                       {136, 14, 128, 32}, {136, 14, 129, 3}, {136, 14, 132, 16},
                                       {136, 14, 133, 56}, {136, 14, 134, 96}};
  // Milliseconds after each short sequence, so only the first is followed by a wait, of 18 ms.
  static constexpr u32 kPause[8] = {18, 0, 0, 0, 0, 0, 0, 0};
  std::memset(block, 0, kOrmelStreamWords * sizeof(u32));
  u32 at = 0;
  block[at++] = 9;
  // A header is the word count plus one: 19 for the 18 words here, and 5 for each group of four
  // below.
  block[at++] = 19;
  for (u32 w : first) block[at++] = w;
  block[at++] = 0;
  for (u32 s = 0; s < 8; ++s) {
    block[at++] = 5;
    for (u32 w : kShort[s]) block[at++] = w;
    block[at++] = kPause[s];
  }
  return 0;
}

// Run this after the front end and the lines are chosen, since the writer copies both. Without a
// front end, the writer gets no methods and QkSoftSerialWrite refuses it.
int QkHardwareRfSerialInit(TQkHardware* hw) {
  if (hw == nullptr) return EQkInvalidArgument;
  if (hw->softSerial != nullptr) QkSoftSerialDestroy(&hw->softSerial);
  const u32 type = hw->rfFrontEnd != nullptr ? hw->rfFrontEnd->type : QKRF_TYPE_UNMANAGED;
  return QkSoftSerialCreate(&hw->softSerial, hw, type, hw->rfGpio[0], hw->rfGpio[1],
                            hw->rfGpio[2], hw->rfGpio[3]);
}

// Runs the pre-init step once, builds the stream once and then sends it, repeating the entire
// stream when a word is not acknowledged. The serial writer must already exist, except for the
// unmanaged type, which returns success before anything is touched.
int QkHardwareInitRfFrontEnd(TQkHardware* hw, u32 initType, const volatile u8* cancel) {
  if (hw == nullptr || hw->rfFrontEnd == nullptr) return EQkInvalidArgument;
  const TQkRfFrontEnd* fe = hw->rfFrontEnd;
  if (fe->type == QKRF_TYPE_UNMANAGED) {
    qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "c4h,%d", 3);
    return 0;
  }
  if (fe->streamLength == nullptr || fe->streamBuild == nullptr) return EQkInvalidArgument;
  if (fe->preInit != nullptr) {
    const int rc = fe->preInit(hw);
    if (rc < 0) return rc;
  }
  u32 words = 0;
  int rc = fe->streamLength(hw, fe, initType, &words);
  if (rc < 0) return rc;
  if (words == 0) return EQkInvalidData;
  u32* block = nullptr;
  rc = QkMemoryAllocate(&block, words * sizeof(u32), "rfinit", "words");
  if (rc < 0) return rc;
  rc = fe->streamBuild(hw, fe, initType, block, words);
  if (rc >= 0) {
    const auto cancelled = [cancel]() { return cancel != nullptr && *cancel != 0; };
    rc = QkSoftSerialWrite(hw->softSerial, block, words, fe->bitsPerWord, fe->bitOrder);
    u32 retries = 0;
    // Other errors end the loop at once. The cancel flag is looked at only between complete
    // writes, so a write in progress runs to its end, and cancelling leaves the result of the last
    // write as the return value.
    while (rc == kQkHwRfNoAck && !cancelled() && retries < kQkRfRetries) {
      ++retries;
      rc = QkSoftSerialWrite(hw->softSerial, block, words, fe->bitsPerWord, fe->bitOrder);
    }
    if (cancelled()) {
      qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1wR,%d", retries);
    }
  }
  qkxlog_with_arguments(QKLOG_DEBUG1, kQkLogModuleHw, __func__, "a1wQ");
  QkMemoryFree(&block);
  return rc;
}

namespace {

// The main NCO step before its rounding to a whole one.
double MainNcoStep(const TQkRfFrontEnd& fe, u32 tcxoHz, double ppm) {
  // The drift scales the LO as well as the oscillator. The step is the distance between L1 and the
  // LO as a fraction of the oscillator frequency, times 2^24, or the complement of that fraction
  // when the LO is not above L1. With the default LO, 16368000 Hz and no drift, the distance is
  // 4092000 Hz, a quarter, which gives 4194304.
  const double k = 1.0 + ppm * 1e-6;
  const double f = (fe.loHz + fe.sdOffsetHz) * k;
  const double ifHz = std::fabs(kQkL1Hz - f);
  if (f <= kQkL1Hz) {
    const double t = tcxoHz * k;
    return (t - ifHz) / t * 16777216.0;
  }
  const double t = tcxoHz * (1.0 - ppm * 1e-6);
  return (1.0 - (t - ifHz) / t) * 16777216.0;
}

}  // namespace

// Rounds to the nearest whole step. The conversion passes through a signed 64-bit value because
// casting a negative double straight to unsigned is undefined, and the formula goes negative when
// the distance to L1 exceeds the oscillator frequency.
int QkRfGetMainNCOStep(TQkHardware* hw, const u32* tcxoHz, f32 ppm, u32* step) {
  if (hw == nullptr || tcxoHz == nullptr || step == nullptr || hw->rfFrontEnd == nullptr) {
    return EQkInvalidArgument;
  }
  const double value = MainNcoStep(*hw->rfFrontEnd, *tcxoHz, ppm);
  *step = static_cast<u32>(static_cast<s64>(std::floor(value + 0.5)));
  return 0;
}

int QkRfGetMainNCODrift(TQkHardware* hw, const u32* tcxoHz, u32 step, double* ppm) {
  if (hw == nullptr || tcxoHz == nullptr || ppm == nullptr || hw->rfFrontEnd == nullptr) {
    return EQkInvalidArgument;
  }
  // The step is all but linear in the drift: a few secant steps from 0 ppm settle it.
  double p = 0.0;
  // Each turn measures the slope over 1 ppm and moves by the remaining difference divided by it.
  // With the default LO and 16368000 Hz, 1 ppm is about 1623 steps, so a rounded step gives the
  // drift back to within about 0.0003 ppm.
  for (int i = 0; i < 4; ++i) {
    const double value = MainNcoStep(*hw->rfFrontEnd, *tcxoHz, p);
    const double perPpm = MainNcoStep(*hw->rfFrontEnd, *tcxoHz, p + 1.0) - value;
    // A flat slope would divide by zero. *ppm is left unwritten in that case.
    if (!(perPpm != 0.0)) return EQkInvalidArgument;
    p += (step - value) / perPpm;
  }
  *ppm = p;
  return 0;
}
