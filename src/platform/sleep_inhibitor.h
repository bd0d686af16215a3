#pragma once
// Keeps the machine awake while the application runs. On Linux this is a
// logind "block" inhibitor for sleep and idle, held as an open file
// descriptor until allow() or the end of the process.
#include <memory>
#include <string>

namespace morvane::platform {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // True when the machine is now kept awake; else `error` says why.
  virtual bool prevent(std::string& error) = 0;
  // Lets the machine sleep again; never fails.
  virtual void allow() = 0;
};

// org.freedesktop.login1.Manager.Inhibit on the system bus. Needs a
// QCoreApplication.
class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  LogindSleepInhibitor();
  ~LogindSleepInhibitor() override;
  bool prevent(std::string& error) override;
  void allow() override;

 private:
  int _fd = -1;
};

}  // namespace morvane::platform
