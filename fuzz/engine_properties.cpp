// Feeds outside text to the engine's own property tree, as the set and get requests and the
// configuration texts reach it: an input starting with '<' goes whole to the configuration
// text reader, any other is read as lines "PATH=VALUE" (a set request, then a get request of
// the path) or "PATH" (a get request; a branch is answered with its serialised subtree).
// One engine, made once over the simulated chip on a scratch root, takes every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/os/os_path.h"
#include "common/comm/comm_mgr.h"
#include "common/props/variant.h"
#include "config/properties/properties.h"
#include "engine/engine_api.h"
#include "engine/messages.h"
#include "protocols/protocols.h"
#include "records/agps_data.h"
#include "sim/driver/sim_backend.h"
#include "sim/driver/sim_driver.h"

namespace {

TQkAgpsData* Engine() {
  static TQkAgpsData* data = [] {
    static char root[] = "/tmp/sorvane-fuzz-props-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    // What the setters save lands under the scratch root, removed when the fuzzer exits.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    QkOsPathRootSet(root);
    TSimDrvConfig config;
    SimDrvConfigDefaults(&config);
    config.virtualClock = true;
    SimDrvInstall(&config);
    setenv("SORVANE_DRIVER", "sim", 1);
    QkApiGpsSetProtocolsRegistration(QkProtocolsRegister);
    void* handle = nullptr;
    if (QkApiGpsCreate(&handle) != 0 || handle == nullptr) std::abort();
    return static_cast<TQkAgpsData*>(handle);
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 13) return 0;
  TQkAgpsData* engine = Engine();
  // A copy of exactly the input's length for the text reader, which takes a length.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == '<') {
    QkApiGpsPropertySetXML(engine, text.data(), static_cast<u32>(size));
    return 0;
  }
  size_t start = 0;
  while (start < size) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = size;
    std::string line = text.substr(start, end - start);
    line.resize(std::strlen(line.c_str()));
    const size_t equals = line.find('=');
    const std::string path = line.substr(0, equals);
    if (equals != std::string::npos) {
      const std::string value = line.substr(equals + 1);
      TQkVariant v{};
      v.kind = EQkVariantText;
      v.value.text = value.c_str();
      TQkCommPropertySet set{path.c_str(), &v};
      QkAgpsHandleNewPropSetRequest(engine, EQkMsgPropSet, 1, &set);
    }
    const char* args[] = {path.c_str(), nullptr};
    QkAgpsHandleNewPropGetRequest(engine, EQkMsgPropGet, 1, args);
    start = end + 1;
  }
  return 0;
}
