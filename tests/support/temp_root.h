// A fresh temporary root folder for one test: handset paths resolve under it while it lives.
#pragma once
#include <string>

class TempRoot {
 public:
  // Makes /tmp/sorvane-XXXXXX and sets it as the engine's root override.
  TempRoot();
  // Removes the folder with its contents. While this root is still the override, the root
  // that was set before it comes back when its folder still exists, else the override is
  // cleared; a root set later is left alone.
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& Path() const { return path_; }
  // Host path of a handset path ("/data/x" -> "<root>/data/x").
  std::string Host(const std::string& handsetPath) const { return path_ + handsetPath; }

 private:
  std::string path_;
  std::string previous_;
};

// A fresh temporary folder (no root override) removed with its contents at the end of scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
