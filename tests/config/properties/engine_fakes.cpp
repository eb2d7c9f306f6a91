#include "engine_fakes.h"

#include "common/comm/comm_mgr.h"
#include "config/properties/engine_calls.h"

TFakeEngineCalls& FakeEngineCalls() {
  static TFakeEngineCalls calls;
  return calls;
}

namespace {

int FakeNewTime(void*, u16, u8, void* payload) {
  auto* data = static_cast<TQkCommMessageData*>(payload);
  FakeEngineCalls().timeKinds.push_back(data->kind);
  FakeEngineCalls().timeMessages.push_back(*static_cast<TQkTimeMessage*>(data->data));
  return 0;
}

int FakeCommand(void*, u16, u8, void* payload) {
  FakeEngineCalls().commands.push_back(static_cast<TQkCommandRequest*>(payload)->code);
  return 0;
}

int FakeRequestTime(TQkAgpsData*) {
  ++FakeEngineCalls().timeRequests;
  return 0;
}

const TQkPropEngineCalls kFakeEngine = {FakeCommand, FakeNewTime, FakeRequestTime};

// The rows reach the engine through the installed table; these tests stand in for the engine
// from the start of the program.
[[maybe_unused]] const int kInstalled = QkPropSetEngineCalls(&kFakeEngine);

}  // namespace
