// Temporary root folders for tests.
#include "support/temp_root.h"

#include <stdlib.h>

#include <filesystem>

#include "common/os/os_path.h"

TempRoot::TempRoot() {
  char pattern[] = "/tmp/sorvane-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made != nullptr ? made : "";
  QkOsPathRootSet(path_.c_str());
}

TempRoot::~TempRoot() {
  QkOsPathRootSet(nullptr);
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}
