#pragma once
// The hourly update check: shortly after start and then every hour the
// service is asked whether a newer client exists; a newer one is reported
// through on_update_available. The download address is data only: nothing
// here downloads or runs it.
#include <QSslConfiguration>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"

namespace morvane {

inline constexpr double CHECK_INTERVAL = 3600.0;
inline constexpr double UPDATE_FIRST_CHECK_DELAY = 10.0;
inline constexpr double UPDATE_REQUEST_TIMEOUT = 10.0;
inline constexpr const char* VERSION_CHECK_PATH = "/api/v1/client/version-check";

// Above 0 when `a` is newer, below 0 when older, 0 when equal. Each dotted
// piece counts by its leading digits; a missing piece counts as 0.
std::int64_t _compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  struct Options {
    // Service base address (wss://host or, for loopback, ws://host); empty:
    // the built-in service address.
    std::string service_base;
    // The build's interface language code; "ar" when the build's flag could
    // not be read.
    std::string lang = "en";
    Clock* clock = nullptr;  // nullptr: the system clock
    double request_timeout = UPDATE_REQUEST_TIMEOUT;
    // TLS configuration of the request; empty: the shared verified one.
    std::optional<QSslConfiguration> tls;
  };

  explicit Updater(const SettingsReader& settings);
  Updater(const SettingsReader& settings, Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Called on the "updater" thread as (latest version, download URL, force).
  // Assign before start().
  std::function<void(const std::string& latest, const std::string& download_url, bool force)> on_update_available;

  void start();
  // Ends the current wait at once; a request in flight runs to its time-out.
  void stop();
  // One check on the caller's thread: the result record, or {"error": text}.
  Json check_now();

  // The last newer version found; empty / false when none.
  std::string latest_version() const;
  std::string download_url() const;
  bool force_update() const;

  // For the health check: the loop should run / its thread is alive.
  bool running() const { return _running.load(); }
  bool thread_alive() const { return _thread_alive.load(); }

 private:
  Json _check_version();
  void _loop();
  Json _default_record(const std::string& current) const;
  std::string _version_url(const std::string& current) const;

  const SettingsReader& _settings;
  Options _opt;
  Clock& _clock;

  mutable std::mutex _m;
  std::string _latest_version;
  std::string _download_url;
  bool _force_update = false;

  std::mutex _life;  // start/stop/destruction
  std::atomic<bool> _running{false};
  std::atomic<bool> _thread_alive{false};
  Event _stop;
  std::thread _thread;
};

}  // namespace morvane
