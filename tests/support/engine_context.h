// An engine context made by the create call on a fresh temporary root, over the simulated
// driver, with a capture protocol attached to the engine's comm manager that records what the
// engine sends (status texts, notifications, command echoes, property answers, requests).
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.h"
#include "common/types.h"
#include "support/temp_root.h"

struct TQkAgpsData;
struct TSimDrvConfig;

struct TCapturedMessage {
  u16 type;         // message-type word (bit 15: request)
  std::string text;  // STATUS text, PROPERTY path "=" value text
  int code = 0;      // NOTIFICATION code; COMMAND echo code
  u32 count = 0;     // COMMAND echo count
  u8 kind = 0;       // TIME request kind; aiding DATA kind
  u8 source = 0;     // aiding DATA source
  const void* pointer = nullptr;  // aiding DATA pointer
  double accuracy = 0;  // TIME request accuracy
  TQkAgpsTime time{};   // the message entry's time stamp
  std::vector<u8> payload;  // NAV-RESULT and SAT-INFO-RESULT bytes as sent
};

class EngineContext {
 public:
  // Creates the engine on a fresh root of its own, or on the root in force when a test set one;
  // prepare runs on the root before the create call, shape on the simulated chip's
  // configuration (virtual clock, defaults otherwise) before it is installed.
  explicit EngineContext(void (*prepare)(const std::string& root) = nullptr,
                         void (*shape)(TSimDrvConfig* config) = nullptr);
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  TQkAgpsData* Data() const { return data_; }
  int CreateResult() const { return createResult_; }
  // Initialises the receiver with its register defaults and starts the oscillator counter
  // (what the flow manager does before the first snap). The first failing call's result.
  int StartCounter();
  // Host path of a handset path under the root in use.
  std::string Host(const std::string& handsetPath) const { return rootPath_ + handsetPath; }
  std::vector<TCapturedMessage> Sent();
  // Messages of one type word.
  std::vector<TCapturedMessage> Sent(u16 type);
  void ClearSent();

 private:
  std::unique_ptr<TempRoot> root_;
  std::string rootPath_;
  TQkAgpsData* data_ = nullptr;
  int createResult_ = 0;
};
