#pragma once
// The phone server over real services: the simulated exchange behind the
// primary bridge, a real trade database and settings store in a private
// folder, the server on a free loopback port, driven over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "app/services.h"
#include "broker/sim_client.h"
#include "foundation/settings.h"
#include "mobile/mobile_cache.h"
#include "mobile/remote_api.h"
#include "support/fake_secret_store.h"
#include "support/http_client.h"
#include "support/qt_app.h"
#include "support/sim_scenario.h"
#include "support/sim_services.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane::test {

// The real store, with one key whose reads can be held: a read of it blocks
// until released (the server loop or a worker stuck in a call).
class HoldableSettings final : public SettingsStore {
 public:
  explicit HoldableSettings(Settings& inner) : _inner(inner) {}
  Json get(const std::string& key, const Json& fallback = nullptr) const override {
    {
      std::unique_lock<std::mutex> g(_m);
      if (!_held_key.empty() && key == _held_key) {
        ++_holding;
        _cv.notify_all();
        _cv.wait_for(g, std::chrono::seconds(60), [&] { return _held_key.empty(); });
        --_holding;
        ++_released;
      }
    }
    return _inner.get(key, fallback);
  }
  void set(const std::string& key, const Json& value) override { _inner.set(key, value); }
  bool set_many(const Json& updates, std::string* error = nullptr) override { return _inner.set_many(updates, error); }

  void hold(const std::string& key) {
    std::lock_guard<std::mutex> g(_m);
    _held_key = key;
  }
  void release() {
    std::lock_guard<std::mutex> g(_m);
    _held_key.clear();
    _cv.notify_all();
  }
  bool holding() const {
    std::lock_guard<std::mutex> g(_m);
    return _holding > 0;
  }
  int released() const {
    std::lock_guard<std::mutex> g(_m);
    return _released;
  }

 private:
  Settings& _inner;
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  std::string _held_key;
  mutable int _holding = 0;
  mutable int _released = 0;
};

struct PhoneServerFixture {
  SimScenario sc{paced_clock(0.01)};
  FakeSecretStore secrets;
  std::string root = make_temp_dir("phone");
  Settings store{root + "/settings", secrets, system_clock()};
  HoldableSettings settings{store};
  std::unique_ptr<app::Services> services;
  std::string token;
  int port = 0;

  // `tune` adjusts the server's options before the services are built.
  explicit PhoneServerFixture(const std::function<void(app::ServicesOptions&)>& tune = {}, bool start = true) {
    ensure_qt_app();
    port = free_port();
    store.set("remote_api_port", port);
    store.set("remote_api_enabled", true);
    token = mobile::regenerate_token(store);
    app::ServicesOptions o = sim_services_options(sc, settings, root);
    o.phone_server_host = "127.0.0.1";
    if (tune) tune(o);
    services = app::build_services(o);
    if (start) {
      services->start();
      EXPECT_TRUE(wait_serving());
    }
  }
  ~PhoneServerFixture() {
    settings.release();
    services->stop();
  }

  app::PhoneServerLifecycle& server() { return *services->remote_api; }
  // What the dashboard published, as the server reads it.
  mobile::MobileCache& cache() { return services->mobile_cache; }

  bool wait_serving() {
    return wait_until([&] { return http_request(port, "GET", "/healthz").status == 200; });
  }

  HeaderList auth(const std::string& value) const { return {{"Authorization", value}}; }
  HeaderList bearer() const { return auth("Bearer " + token); }

  HttpResult get(const std::string& path, const HeaderList& headers) { return http_request(port, "GET", path, headers); }
  HttpResult get(const std::string& path) { return get(path, bearer()); }
  HttpResult post(const std::string& path, const Json& body = Json::object()) {
    HeaderList h = bearer();
    h.emplace_back("Content-Type", "application/json");
    return http_request(port, "POST", path, h, body.dump());
  }
};

}  // namespace morvane::test
