#pragma once
// The dashboard over real services: the simulated exchange behind the
// primary bridge, a real trade database and settings store in a private
// folder. The window's timer is held so each test starts refreshes itself;
// the scenario clock paces the services, or is held (manual) for tests that
// freeze the broker and move time on only while `moving_clock` is alive.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/sim_client.h"
#include "common/time_util.h"
#include "foundation/settings.h"
#include "mobile/mobile_cache.h"
#include "storage/local_db.h"
#include "support/fake_secret_store.h"
#include "support/gui_app.h"
#include "support/hang_watch.h"
#include "support/qt_wait.h"
#include "support/recording_tray.h"
#include "support/sim_scenario.h"
#include "support/sim_services.h"
#include "support/test_env.h"
#include "support/trade_rows.h"
#include "support/wait_until.h"
#include "ui/main_window.h"

namespace morvane::test {

struct Dashboard {
  GuiApp gui;
  SimScenario sc;
  FakeSecretStore secrets;
  std::string root = make_temp_dir("dashboard");
  Settings settings{root + "/settings", secrets, system_clock()};
  bool held = false;
  std::unique_ptr<app::Services> services;
  std::unique_ptr<ui::MainWindow> window;
  std::mutex sounds_m;
  std::vector<std::string> sounds;

  RecordingTray tray;

  // `before` sets what the window reads when it is built (flags, the kill switch).
  // `wired`: the window assigns the services' callbacks and starts them itself
  // (then `connect` only says whether to wait for the broker); otherwise the
  // fixture starts them (when `connect`) and the window only shows them.
  explicit Dashboard(const std::function<void(Settings&)>& before = {}, bool connect = true,
                     std::function<void(const std::string&)> probe = {}, bool wired = false,
                     const std::function<void(app::Services&, ui::MainWindowOptions&)>& before_window = {},
                     const std::function<void(app::ServicesOptions&)>& services_options = {},
                     VirtualClock::Options clock = paced_clock(0.01))
      : sc(clock), held(!clock.auto_advance) {
    if (before) before(settings);
    app::ServicesOptions o = sim_services_options(sc, settings, root);
    if (services_options) services_options(o);  // another broker (a gateway over the wire), the link
    services = app::build_services(o);
    if (connect && !wired) {
      auto moving = moving_clock();
      services->start();
      EXPECT_TRUE(wait_until([&] { return services->ib->connected(); }, std::chrono::seconds(20)));
    }
    ui::MainWindowOptions w;
    w.heartbeat_path = root + "/.heartbeat";
    w.show_socket_path = root + "/.show.sock";
    w.tick_interval_ms = 3'600'000;  // the tests start each refresh
    w.freeze.exit_process = [](int) {};
    w.play_sound = [this](const std::string& e) {
      std::lock_guard lock(sounds_m);
      sounds.push_back(e);
    };
    w.build_probe = std::move(probe);
    w.run_services = wired;
    w.tray = &tray;
    if (before_window) before_window(*services, w);
    window = std::make_unique<ui::MainWindow>(*services, std::move(w));
    if (wired && connect) {
      EXPECT_TRUE(qt_wait_until([&] { return services->ib->connected(); }, std::chrono::seconds(60)));
    }
  }
  // The clock moves until the services are gone, not only stopped: a
  // stopped thread may still be in a pause on it, and the services' end
  // joins it.
  ~Dashboard() {
    auto moving = moving_clock();
    {
      HangBound bound("the services to stop");
      services->stop();
    }
    {
      HangBound bound("the window to close (its workers to end)");
      window.reset();
    }
    HangBound bound("the services to go (their threads to be joined)");
    services.reset();
  }

  // While alive, a held clock moves on by itself (no effect on a paced one).
  // Each step waits until every thread parked on the clock has seen the
  // time of the last one, so a thread that load keeps from running is not
  // timed out by a clock running on without it; a waiter that stays away
  // for long holds it back no further.
  class MovingClock {
   public:
    static constexpr double STEP = 0.05;
    static constexpr std::chrono::milliseconds LONGEST_HOLD{250};

    explicit MovingClock(VirtualClock* clock) : _clock(clock) {
      if (!_clock) return;
      _thread = std::thread([this] {
        auto moved = std::chrono::steady_clock::now();
        while (!_stop) {
          const auto now = std::chrono::steady_clock::now();
          if (_clock->settled_waiters() >= _clock->waiters() || now - moved > LONGEST_HOLD) {
            _clock->advance(STEP);
            moved = now;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    ~MovingClock() {
      _stop = true;
      if (_thread.joinable()) _thread.join();
    }
    MovingClock(const MovingClock&) = delete;
    MovingClock& operator=(const MovingClock&) = delete;

   private:
    VirtualClock* _clock;
    std::atomic<bool> _stop{false};
    std::thread _thread;
  };
  std::unique_ptr<MovingClock> moving_clock() { return std::make_unique<MovingClock>(held ? &sc.clock : nullptr); }

  std::vector<std::string> sounds_played() {
    std::lock_guard lock(sounds_m);
    return sounds;
  }

  // A filled trade in `monitoring` held at the broker, with live exits.
  broker::Contract open_trade(const std::string& id, double strike, int qty, double fill, const std::string& right = "C",
                              const Json& more = Json::object()) {
    auto c = sc.spxw(strike, right);
    sc.quote(c, fill - 0.05, fill + 0.05);
    // Until its row is written the long is an orphan, which a trade recovery
    // run would adopt: it is opened once the runs the start scheduled are over.
    EXPECT_TRUE(wait_until([&] { return services->recovery_idle(); }, std::chrono::seconds(60)));
    sc.exchange.set_position("DU1234567", c, qty, fill * 100.0);
    // The bridge's SELL guard refuses exits of a long its positions do not show yet.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& p : services->ib->get_positions().value_or({}))
            if (p.contract.con_id == c.con_id && p.position == qty) return true;
          return false;
        },
        std::chrono::seconds(60)));
    const double now = sc.clock.now();
    Json row = {{"signal_id", id},
                {"strategy_id", "alpha"},
                {"symbol", "SPXW"},
                {"expiry", sc.exchange.today()},
                {"strike", strike},
                {"right", right},
                {"entry_price", fill},
                {"fill_price", fill},
                {"fill_qty", qty},
                {"quantity_requested", qty},
                {"state", "monitoring"},
                {"created_at", timeutil::iso_utc(now - 120)},
                {"fill_time", timeutil::iso_utc(now - 100)},
                {"updated_at", timeutil::iso_utc(now)}};
    auto exit = [&](const std::string& side, double price) {
      broker::Order o = side == "tp" ? limit_order("SELL", qty, price) : stop_limit_order("SELL", qty, price, price - 0.1);
      o.open_close = "C";
      o.tif = "GTC";
      o.order_ref = id.substr(0, 16) + "_" + side;
      o.oca_group = "signal_" + id.substr(0, 8);
      o.oca_type = 1;
      return services->ib->place_order(c, o).value_or(nullptr);
    };
    auto tp = exit("tp", fill + 1.0);
    auto sl = exit("sl", fill - 0.5);
    EXPECT_TRUE(tp && sl);
    if (tp && sl) {
      row["tp_order_id"] = tp->order_id();
      row["sl_order_id"] = sl->order_id();
      row["tp_price"] = fill + 1.0;
      row["sl_price"] = fill - 0.5;
      row["oca_group"] = "signal_" + id.substr(0, 8);
    }
    for (const auto& [k, v] : more.items()) row[k] = v;
    insert_trade_row(*services->db, row);
    return c;
  }

  Json row(const std::string& id) {
    auto r = services->db->get_trade(id);
    return r ? *r : Json();
  }

  // Starts a refresh and waits until it ran and its results were shown.
  void refresh() {
    ASSERT_TRUE(qt_wait_until([&] { return window->launch_bg_refresh("manual-refresh"); }));
    ASSERT_TRUE(qt_wait_until([&] { return !window->get_bg_refresh_running(); }));
    qt_drain();
  }
  QString status() const { return window->statusbar->text(); }
};

// The gateway stops answering while the broker thread waits on a request of
// its own, so every broker call of the window queues behind it; the clock is
// held, so nothing times out until the probe is over.
class StuckBrokerCall {
 public:
  // `strike`: a contract nobody asked for yet, so its details must come from the gateway.
  StuckBrokerCall(Dashboard& d, double strike) : _d(d) {
    const int idle = d.sc.clock.waiters();
    d.sc.exchange.freeze();
    _thread = std::thread([&d, strike] { d.services->ib->get_current_price("SPXW", strike, "C", d.sc.exchange.today()); });
    EXPECT_TRUE(wait_until([&] { return d.sc.clock.waiters() > idle; }, std::chrono::seconds(60)));
  }
  // Once the gateway answers again and the clock moves on.
  ~StuckBrokerCall() {
    auto moving = _d.moving_clock();
    HangBound bound("the stuck broker call to return");
    _thread.join();
  }

 private:
  Dashboard& _d;
  std::thread _thread;
};

}  // namespace morvane::test
