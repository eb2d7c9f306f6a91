// Recording stand-ins for the engine handlers the property rows call.
#pragma once
#include <vector>

#include "engine/messages.h"

struct TFakeEngineCalls {
  std::vector<TQkTimeMessage> timeMessages;  // accuracy messages handed to the time handler
  std::vector<u8> timeKinds;
  std::vector<u32> commands;
  int timeRequests = 0;
};

TFakeEngineCalls& FakeEngineCalls();
