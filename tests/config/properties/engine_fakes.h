// Recording stand-ins for the engine services the property rows call, installed for every test.
#pragma once
#include <vector>

#include "records/message_payloads.h"

struct TFakeEngineCalls {
  std::vector<TQkTimeMessage> timeMessages;  // accuracy messages handed to the time handler
  std::vector<u8> timeKinds;
  std::vector<u32> commands;
  int timeRequests = 0;
};

TFakeEngineCalls& FakeEngineCalls();
