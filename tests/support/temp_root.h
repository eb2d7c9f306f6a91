// A fresh temporary root folder for one test: handset paths resolve under it while it lives.
#pragma once
#include <string>

class TempRoot {
 public:
  TempRoot();   // makes /tmp/sorvane-XXXXXX and sets it as the engine's root override
  ~TempRoot();  // clears the override and removes the folder with its contents
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& Path() const { return path_; }
  // Host path of a handset path ("/data/x" -> "<root>/data/x").
  std::string Host(const std::string& handsetPath) const { return path_ + handsetPath; }

 private:
  std::string path_;
};
