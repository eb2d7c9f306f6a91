// Temporary root folders for tests.
#include "support/temp_root.h"

#include <stdlib.h>

#include <filesystem>

#include "common/os/os_path.h"

// Creates scratch folders and deletes them at scope end; TempRoot also saves the old root override
// before setting its own, so nested roots unwind in reverse order.
TempRoot::TempRoot() {
  char before[kQkOsPathMax] = "";
  if (QkOsPathRootGet(before, sizeof before) == 0) previous_ = before;
  // mkdtemp writes the final name into this array, so it cannot be a literal. On failure path_
  // stays empty and nothing is removed later.
  char pattern[] = "/tmp/sorvane-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made != nullptr ? made : "";
  QkOsPathRootSet(path_.c_str());
}

TempRoot::~TempRoot() {
  char current[kQkOsPathMax] = "";
  QkOsPathRootGet(current, sizeof current);
  std::error_code ignored;
  if (path_ == current) {
    const bool back = !previous_.empty() && std::filesystem::is_directory(previous_, ignored);
    QkOsPathRootSet(back ? previous_.c_str() : nullptr);
  }
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/sorvane-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  path_ = made != nullptr ? made : "";
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}
