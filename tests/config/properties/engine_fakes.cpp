#include "engine_fakes.h"

#include "common/comm/comm_mgr.h"
#include "engine/maintenance.h"

TFakeEngineCalls& FakeEngineCalls() {
  static TFakeEngineCalls calls;
  return calls;
}

int QkApgsHandleNewTime(void*, u16, u8, void* payload) {
  auto* data = static_cast<TQkCommMessageData*>(payload);
  FakeEngineCalls().timeKinds.push_back(data->kind);
  FakeEngineCalls().timeMessages.push_back(*static_cast<TQkTimeMessage*>(data->data));
  return 0;
}

int QkAgpsHandleCommandRequest(void*, u16, u8, void* payload) {
  FakeEngineCalls().commands.push_back(static_cast<TQkCommandRequest*>(payload)->code);
  return 0;
}

int QkAgpsRequestTime(TQkAgpsData*) {
  ++FakeEngineCalls().timeRequests;
  return 0;
}
