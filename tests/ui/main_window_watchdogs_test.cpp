// The window's watchdogs on a New York clock: the daily restart's decision by
// a table and its exit through an injected exit, from the tick and from its own
// thread; the unprotected-position alert once per episode; the disk guard,
// which never clears the user's own kill switch; the hourly housekeeping.
#include <gtest/gtest.h>

#include <QPushButton>
#include <atomic>
#include <fstream>
#include <sstream>

#include "app/services.h"
#include "dashboard_fixture.h"
#include "storage/local_db.h"
#include "support/test_env.h"
#include "ui/main_window.h"

namespace morvane::ui {
namespace {

using timeutil::ZonedTime;

// 2026-03-10 is a Tuesday; 2026-03-14 a Saturday; New York is at -04:00 then.
double ny(int day, int hour, int minute, int second = 0) {
  // The dereference relies on the wall time existing in the zone. New York moved its clocks on 8
  // March 2026, so the days used here, 10 to 15 March, have no skipped or doubled hour.
  return *timeutil::from_zone(2026, 3, day, hour, minute, second, timeutil::kMarketZone);
}
// Goes through the epoch value and back, so the result carries the zone's own offset for that
// moment rather than one set by hand.
ZonedTime ny_time(int day, int hour, int minute) { return *timeutil::in_zone(ny(day, hour, minute), timeutil::kMarketZone); }

// The expiry is a Json and not a string, so that a case can also pass null, as a stored row
// without an expiry may hold.
Json open_row(const std::string& id, const Json& expiry) {
  return {{"signal_id", id}, {"state", "monitoring"}, {"expiry", expiry}};
}

TEST(DailyRestartDecision, FollowsTheClockTheSettingsAndThePositionsThatLiveOn) {
  // The cases below lean on the default values: the soft window opens at 18:00 and the deadline
  // lies 120 minutes later, at 20:00. Changing a default moves the expected steps.
  const DailyRestartSettings defaults;
  DailyRestartSettings late = defaults;
  late.hour_et = 23;
  DailyRestartSettings early = defaults;
  early.hour_et = 8;
  DailyRestartSettings off = defaults;
  off.enabled = false;
  using S = DailyRestartStep;
  struct Case {
    const char* what;
    DailyRestartSettings settings;
    int day, hour, minute;
    std::vector<Json> rows;
    S step;
    // Both counts default to zero, so a case that leaves them out still asserts that no row was
    // put in either list.
    int expired = 0, unknown = 0;
  };
  // Times are compared within one New York day. With a restart hour of 23 the deadline would fall
  // at 01:00 the next day, so 23:59 still waits, and 00:30 counts as before 23:00. With hour 8 the
  // deadline is 10:00, yet noon and 16:15 wait, because the trading session outranks the deadline.
  // An expiry counts as a date only as eight digits that form a real day: "2026-03-10" and
  // "20261345" are both unknown, while blanks and null count as no expiry.
  const std::vector<Case> cases = {
      {"weekday at the restart minute, nothing open", defaults, 10, 18, 0, {}, S::soft},
      {"one minute early", defaults, 10, 17, 59, {}, S::wait},
      {"Saturday", defaults, 14, 18, 30, {}, S::wait},
      {"Sunday", defaults, 15, 21, 0, {}, S::wait},
      {"switched off", off, 10, 18, 30, {}, S::wait},
      {"a trade expiring tomorrow holds the soft restart", defaults, 10, 18, 5, {open_row("a", "20260311")}, S::wait},
      {"the deadline forces it whatever is open", defaults, 10, 20, 0, {open_row("a", "20260311")}, S::forced},
      {"today's leftover is closed first", defaults, 10, 18, 30, {open_row("a", "20260310")}, S::soft, 1, 0},
      {"an older leftover as well", defaults, 10, 18, 30, {open_row("a", "20260309")}, S::soft, 1, 0},
      {"no expiry at all is a leftover too", defaults, 10, 18, 30,
       {open_row("a", ""), open_row("b", nullptr), open_row("c", "  ")}, S::soft, 3, 0},
      {"one that is no date is left open and holds nothing", defaults, 10, 18, 30,
       {open_row("a", "2026-03-10"), open_row("b", "20261345")}, S::soft, 0, 2},
      {"a row without a signal id is not touched", defaults, 10, 18, 30, {open_row("", "20260310")}, S::soft, 0, 0},
      {"restart at 23:00: after midnight it is before the restart time", late, 11, 0, 30, {}, S::wait},
      {"restart at 23:00: the deadline is never reached", late, 10, 23, 59, {open_row("a", "20260311")}, S::wait},
      {"restart at 08:00 before the session: today's options still trade", early, 10, 9, 0,
       {open_row("a", "20260310")}, S::wait},
      {"restart at 08:00 with nothing open", early, 10, 9, 0, {}, S::soft},
      {"never while the session trades", early, 10, 12, 0, {}, S::wait},
      {"the session's last minute", early, 10, 16, 15, {}, S::wait},
  };
  for (const auto& c : cases) {
    // The decision takes the time, the settings and the rows as arguments, so the table needs no
    // window, database or clock.
    const auto d = decide_daily_restart(ny_time(c.day, c.hour, c.minute), c.settings, c.rows);
    EXPECT_EQ(d.step, c.step) << c.what;
    EXPECT_EQ(static_cast<int>(d.expired.size()), c.expired) << c.what;
    EXPECT_EQ(static_cast<int>(d.unknown_expiry.size()), c.unknown) << c.what;
  }
  // Open rows are asked for only once the soft window is open.
  EXPECT_FALSE(decide_daily_restart(ny_time(10, 12, 0), defaults, std::nullopt).needs_open_rows);
  // An absent row list means "not read yet", unlike an empty one, which means nothing is open. At
  // 18:10 the answer depends on the rows, so the decision asks for them; at noon it can wait
  // without them.
  EXPECT_TRUE(decide_daily_restart(ny_time(10, 18, 10), defaults, std::nullopt).needs_open_rows);
  // Past the deadline no rows are needed at all. 20:30 is 150 minutes after 18:00, beyond the 120
  // allowed, and both numbers appear in the reason.
  const auto forced = decide_daily_restart(ny_time(10, 20, 30), defaults, std::nullopt);
  EXPECT_EQ(forced.reason,
            "HARD DEADLINE reached (150m past soft window, deadline=120m). Forcing restart regardless of state.");
}

TEST(DailyRestartDecision, SettingsOutOfRangeAreKeptInRange) {
  test::FakeSecretStore secrets;
  Settings s{test::make_temp_dir("restart-settings") + "/settings", secrets, system_clock()};
  // Each value lies outside its range on one side: hour 30 is too high, minute -5 and a deadline
  // of 5 minutes are too low. The checks below therefore bound only that side.
  s.set_many({{"daily_restart_hour_et", 30}, {"daily_restart_minute_et", -5},
              {"daily_restart_force_deadline_minutes", 5}});
  const auto r = read_daily_restart_settings(s);
  EXPECT_LE(r.hour_et, 23);
  EXPECT_GE(r.minute_et, 0);
  EXPECT_GE(r.deadline_minutes, 30);
}

// The dashboard with its exits recorded, the marker in its folder.
struct RestartWorld {
  // Atomic because the exit can be called from the restart's own thread while the test polls here.
  // The counters and the marker path are declared before the dashboard, so they exist when it is
  // built and outlive it when it is destroyed.
  std::atomic<int> exits{0};
  std::atomic<int> last_code{0};
  std::string marker = test::make_temp_dir("restart-marker") + "/.daily_restart_marker";
  std::unique_ptr<test::Dashboard> d;
  // The callback gets the settings while the dashboard is being built, which lets a test start
  // with a restart date already stored.
  explicit RestartWorld(const std::function<void(Settings&)>& before = {}) {
    d = std::make_unique<test::Dashboard>(before, false, nullptr, false,
                                          [this](app::Services&, MainWindowOptions& o) {
                                            // This exit records the code and returns, where a real
                                            // one would not. The window therefore lives on after a
                                            // restart, and a test can ask again.
                                            o.exit_process = [this](int code) {
                                              // The code is stored before the count goes up, so a
                                              // thread that has seen the count rise reads the code
                                              // that belongs to it.
                                              last_code = code;
                                              ++exits;
                                            };
                                            o.daily_restart_marker_path = marker;
                                          });
  }
  MainWindow& w() { return *d->window; }
};

// A file that can't be opened reads as an empty string, so a marker that was never written shows
// up as a mismatch in the comparison of its start.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DailyRestart, TheSoftRestartClosesTodaysAndUndatedLeftoversAndExits42Once) {
  test::LogCapture logs;
  RestartWorld rw;
  auto& d = *rw.d;
  test::insert_trade_row(*d.services->db, open_row("leftover-0001", "20260310"));
  test::insert_trade_row(*d.services->db, open_row("undated-00002", ""));
  // One second into the soft window. Both rows are leftovers at this point, one expiring today and
  // one without a date, so neither holds the restart back.
  d.sc.clock.set_now(ny(10, 18, 0, 1));
  rw.w().check_daily_restart();
  EXPECT_EQ(rw.exits.load(), 1);
  EXPECT_EQ(rw.last_code.load(), 42);
  // The row is read back from the database, which shows that the close was stored before the exit
  // was called.
  const Json closed = d.row("leftover-0001");
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(closed["exit_reason"], "expired_pre_restart_cleanup");
  EXPECT_EQ(closed["close_initiated_by"], "daily_restart");
  const Json undated = d.row("undated-00002");
  EXPECT_EQ(undated["state"], "closed");
  EXPECT_EQ(undated["exit_reason"], "expired_pre_restart_cleanup");
  EXPECT_EQ(undated["close_initiated_by"], "daily_restart");
  // This stored date is what limits the restart to one per New York day; it lives in the settings
  // so that a new process sees it too.
  EXPECT_EQ(d.settings.get("daily_restart_last_date", ""), "2026-03-10");
  // The log shows only the first eight characters of the signal id: "leftover-0001" becomes
  // "leftover" and "undated-00002" becomes "undated-".
  EXPECT_TRUE(logs.contains("Daily restart: force-closed expired zombie leftover (expiry=20260310)"));
  EXPECT_TRUE(logs.contains("Daily restart: force-closed expired zombie undated- (expiry=)"));
  // Matched only up to "18:0", so the line passes for any minute from 18:00 to 18:09.
  EXPECT_TRUE(logs.contains("Daily post-session restart triggered at 18:0"));
  EXPECT_TRUE(logs.contains(" ET. Soft restart: no open positions, "));
  EXPECT_TRUE(logs.contains("Flushing state and exiting with code 42 for watchdog restart."));
  EXPECT_FALSE(logs.contains("HARD DEADLINE RESTART"));
  // Once per New York day, whoever asks again.
  rw.w().check_daily_restart();
  // The tick's check and the thread's check share the one stored date, so neither may exit a
  // second time.
  rw.w().daily_restart_watchdog_tick();
  EXPECT_EQ(rw.exits.load(), 1);
}

TEST(DailyRestart, APositionThatLivesOnWaitsUntilTheDeadlineForcesTheRestartAndTheMarkerIsWritten) {
  test::LogCapture logs;
  RestartWorld rw;
  auto& d = *rw.d;
  test::insert_trade_row(*d.services->db, open_row("tomorrow-0001", "20260311"));
  d.sc.clock.set_now(ny(10, 18, 5));
  rw.w().check_daily_restart();
  EXPECT_EQ(rw.exits.load(), 0);
  // 120 minutes and one second after the soft window opened, so the open position no longer
  // counts.
  d.sc.clock.set_now(ny(10, 20, 0, 1));
  rw.w().check_daily_restart();
  EXPECT_EQ(rw.exits.load(), 1);
  EXPECT_EQ(rw.last_code.load(), 42);
  // The forced restart leaves a live position as it is; only leftovers are closed by the restart.
  EXPECT_EQ(d.row("tomorrow-0001")["state"], "monitoring");
  EXPECT_TRUE(logs.contains("FORCED Daily post-session restart triggered at 20:0"));
  EXPECT_TRUE(logs.contains("HARD DEADLINE RESTART: bypassing all position checks."));
  // The marker: the New York moment with its offset.
  const std::string marker = read_file(rw.marker);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // leaves the last minute digit and the seconds free.
  EXPECT_EQ(marker.rfind("2026-03-10T20:0", 0), 0u) << marker;
  // The last six characters are the offset. New York is on summer time that day, hence four hours
  // and not five.
  EXPECT_EQ(marker.substr(marker.size() - 6), "-04:00") << marker;
}

TEST(DailyRestart, NoneOnAWeekendNorInASecondProcessTheSameDay) {
  {
    // The inner scope tears this window down before the second world is built.
    RestartWorld rw;
    rw.d->sc.clock.set_now(ny(14, 18, 30));
    rw.w().check_daily_restart();
    EXPECT_EQ(rw.exits.load(), 0);
  }
  // Built at 11:00 on the day the restart was already made.
  RestartWorld rw([](Settings& s) { s.set("daily_restart_last_date", "2026-03-10"); });
  rw.d->sc.clock.set_now(ny(10, 18, 30));
  rw.w().check_daily_restart();
  EXPECT_EQ(rw.exits.load(), 0);
  // The next weekday it restarts again.
  rw.d->sc.clock.set_now(ny(11, 18, 30));
  // The stored date is 10 March and the clock now says 11 March, so the once-a-day rule no longer
  // holds it back.
  rw.w().check_daily_restart();
  EXPECT_EQ(rw.exits.load(), 1);
}

TEST(DailyRestart, ItsOwnThreadRestartsWithoutAnyTick) {
  RestartWorld rw;
  rw.d->sc.clock.set_now(ny(10, 18, 0, 1));
  // Taken before the thread starts, so that the comparison at the end shows the restart did not
  // come through a tick.
  const auto ticks = rw.w().ticks();
  rw.w().start_daily_restart_watchdog();
  ASSERT_TRUE(test::wait_until([&] { return rw.exits.load() > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(rw.last_code.load(), 42);
  EXPECT_EQ(rw.w().ticks(), ticks);
}

// --- Unprotected positions -------------------------------------------------------------

Json summary(const std::string& id, bool tp_missing, bool sl_missing, double age, const std::string& state = "monitoring") {
  return {{"signal_id", id}, {"symbol", "SPXW"},       {"strike", 5800.0},     {"right", "C"},
          {"state", state},  {"tp_missing", tp_missing}, {"sl_missing", sl_missing}, {"age_sec", age},
          {"entry_time", ""}};
}

TEST(UnprotectedPositions, EachIsAlertedOncePerEpisodeAtItsAge) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  auto& w = *d.window;
  // Counts log lines, which are there as soon as the call returns, while the tray messages need
  // the event loop to run. The count is a running total over all steps.
  auto alerts = [&] {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find("UNPROTECTED POSITION DETECTED") != std::string::npos;
    return n;
  };
  struct Step {
    const char* what;
    std::vector<Json> summaries;
    int alerts_after;
  };
  // The steps run in order on one window and build on each other. Two missing exits alert from 20
  // s, a single one from 30 s. An id that is protected again or drops out of the list ends its
  // episode, so aaaa1111 alerts at 20, 120 and 200 s; with bbbb2222 that makes four.
  const std::vector<Step> steps = {
      {"both missing, 19 s old", {summary("aaaa1111", true, true, 19)}, 0},
      {"both missing, 20 s old", {summary("aaaa1111", true, true, 20)}, 1},
      {"still missing: no second alert", {summary("aaaa1111", true, true, 60)}, 1},
      {"one missing, 29 s old", {summary("bbbb2222", false, true, 29)}, 1},
      {"one missing, 30 s old", {summary("bbbb2222", false, true, 30)}, 2},
      {"filled: its exits are not placed yet", {summary("cccc3333", true, true, 600, "FILLED")}, 2},
      {"exits restored", {summary("aaaa1111", false, false, 90)}, 2},
      {"and lost again", {summary("aaaa1111", true, false, 120)}, 3},
      {"the list empties", {}, 3},
      {"it comes back", {summary("aaaa1111", true, false, 200)}, 4},
  };
  for (const auto& s : steps) {
    w.alert_unprotected(s.summaries);
    EXPECT_EQ(alerts(), s.alerts_after) << s.what;
  }
  EXPECT_TRUE(logs.contains("UNPROTECTED POSITION DETECTED: aaaa1111 (SPXW 5800.0C) is missing TP+SL exit protection!"));
  EXPECT_TRUE(logs.contains("UNPROTECTED POSITION DETECTED: bbbb2222 (SPXW 5800.0C) is missing SL exit protection!"));
  // The tray message and the status line arrive queued.
  ASSERT_TRUE(test::qt_wait_until([&] { return d.tray.messages().size() >= 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(d.tray.messages()[0].title, QString::fromUtf8("⚠️ Unprotected Position!"));
  EXPECT_EQ(d.tray.messages()[0].message,
            QString::fromUtf8("SPXW 5800.0C has missing TP+SL protection.\nAuto-repair is active. Check the app / IB now."));
  EXPECT_EQ(d.tray.messages()[0].kind, TrayIconKind::critical);
  EXPECT_EQ(d.tray.messages()[0].msecs, 15000);
}

TEST(UnprotectedPositions, WithTheBrokerDownNothingIsRead) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  // The precondition of the test: a connected broker would let the check go on to read positions.
  ASSERT_FALSE(d.services->ib->connected());
  d.window->check_unprotected_positions();
  EXPECT_FALSE(logs.contains("UNPROTECTED POSITION DETECTED"));
}

// --- Disk space ---------------------------------------------------------------------------

TEST(DiskGuard, CriticalSpaceSwitchesTradingOffAsTheGuardAndOnlyTheGuardsSwitchIsCleared) {
  test::LogCapture logs;
  // The probe below reads this value on each call, so a test changes the free space just by
  // assigning to it.
  std::atomic<double> free_mb{1000.0};
  test::Dashboard d({}, false, nullptr, false, [&](app::Services&, MainWindowOptions& o) {
    o.disk_space = [&] {
      DiskSpace s;
      s.free_mb = free_mb.load();
      // The lower bound keeps a failed reading of -1 MB from counting as low or critical, although
      // it is below both limits.
      s.is_low = s.free_mb >= 0 && s.free_mb < 500.0;
      s.is_critical = s.free_mb >= 0 && s.free_mb < 100.0;
      return s;
    };
  });
  auto& w = *d.window;
  auto tray_titles = [&](const QString& title) {
    int n = 0;
    for (const auto& m : d.tray.messages()) n += m.title == title;
    return n;
  };
  // Low: one tray warning until space is back above 500 MB.
  free_mb = 300.0;
  w.check_disk_space();
  w.check_disk_space();
  ASSERT_TRUE(test::qt_wait_until([&] { return tray_titles("Low Disk Space Warning") == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(logs.contains("Disk space low: 300.0MB free"));
  free_mb = 800.0;
  // 800 MB ends the low-space episode, which is why the next drop to 300 MB warns a second time.
  w.check_disk_space();
  free_mb = 300.0;
  w.check_disk_space();
  ASSERT_TRUE(test::qt_wait_until([&] { return tray_titles("Low Disk Space Warning") == 2; }, std::chrono::seconds(60)));

  // Critical with the switch off: on, as the guard, the button checked, no user recorded.
  free_mb = 99.5;
  w.check_disk_space();
  EXPECT_EQ(d.settings.get("kill_switch", false), true);
  // The source records who threw the switch. Recovery clears only a switch marked this way, so the
  // mark must be stored along with the switch.
  EXPECT_EQ(d.settings.get("kill_switch_source", ""), "auto_disk");
  EXPECT_TRUE(w.kill_btn->isChecked());
  EXPECT_TRUE(logs.contains("CRITICAL: Disk space critically low (99.5MB). Kill switch activated automatically!"));
  // Space back: the guard's own switch is cleared.
  free_mb = 800.0;
  w.check_disk_space();
  // The fallback is the opposite of the expected value, so a missing key can't pass for a cleared
  // one. The next check does the same with "x".
  EXPECT_EQ(d.settings.get("kill_switch", true), false);
  EXPECT_EQ(d.settings.get("kill_switch_source", "x"), "");
  EXPECT_FALSE(w.kill_btn->isChecked());
  EXPECT_TRUE(logs.contains("Disk space recovered — auto-cleared kill switch"));

  // The user's switch: critical space changes nothing, and recovery never clears it.
  d.settings.set_many({{"kill_switch", true}, {"kill_switch_source", "user"}});
  // 50 MB is critical, but the switch is already on, so the guard must not put its own mark over
  // the user's. If it did, the recovery to 800 MB would clear a switch the user had set.
  free_mb = 50.0;
  w.check_disk_space();
  free_mb = 800.0;
  w.check_disk_space();
  EXPECT_EQ(d.settings.get("kill_switch", false), true);
  EXPECT_EQ(d.settings.get("kill_switch_source", ""), "user");
  // A failed probe (-1 MB) is neither critical nor space back.
  free_mb = -1.0;
  w.check_disk_space();
  EXPECT_EQ(d.settings.get("kill_switch_source", ""), "user");
}

TEST(DiskGuard, AFailedProbeLeavesTheGuardsSwitchAndItsWarningAsTheyAre) {
  test::LogCapture logs;
  std::atomic<double> free_mb{1000.0};
  test::Dashboard d({}, false, nullptr, false, [&](app::Services&, MainWindowOptions& o) {
    o.disk_space = [&] {
      DiskSpace s;  // a failed probe: -1 MB, neither low nor critical
      if (free_mb.load() >= 0) {
        s.free_mb = free_mb.load();
        s.is_low = s.free_mb < 500.0;
        s.is_critical = s.free_mb < 100.0;
      }
      return s;
    };
  });
  auto& w = *d.window;
  auto lines_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : logs.handler().lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const std::string unknown = "Disk space unknown: free space of the database drive could not be read";
  free_mb = 99.5;
  w.check_disk_space();
  // An assertion that stops the test, since the steps after it mean nothing unless the guard holds
  // the switch.
  ASSERT_EQ(d.settings.get("kill_switch_source", ""), "auto_disk");
  free_mb = -1.0;
  w.check_disk_space();
  w.check_disk_space();
  EXPECT_EQ(d.settings.get("kill_switch", false), true);
  EXPECT_EQ(d.settings.get("kill_switch_source", ""), "auto_disk");
  EXPECT_TRUE(w.kill_btn->isChecked());
  EXPECT_FALSE(logs.contains("Disk space recovered"));
  EXPECT_EQ(lines_with(unknown), 1);  // once per episode

  // The low-space warning given before the failure is not given again after it.
  d.settings.set_many({{"kill_switch", false}, {"kill_switch_source", ""}});
  // From here 300 MB warns once, the failed probe logs a second "unknown" line because a good
  // reading came in between, and the return to 300 MB stays silent because the failure did not end
  // the low-space episode.
  free_mb = 300.0;
  w.check_disk_space();
  free_mb = -1.0;
  w.check_disk_space();
  free_mb = 300.0;
  w.check_disk_space();
  EXPECT_EQ(lines_with("Disk space low: 300.0MB free"), 1);
  EXPECT_EQ(lines_with(unknown), 2);
}

// --- Housekeeping ---------------------------------------------------------------------------

TEST(Housekeeping, TheHourlyCheckpointRunsOnceAnHourFromTheTick) {
  test::LogCapture logs;
  test::Dashboard d({}, false);
  auto& w = *d.window;
  w.maybe_wal_checkpoint();  // arms the hour
  const double armed = w.last_wal_checkpoint_at;
  w.maybe_wal_checkpoint();
  EXPECT_EQ(w.last_wal_checkpoint_at, armed);
  // Exactly one hour, so the limit itself already counts as due.
  d.sc.clock.advance(3600.0);
  w.maybe_wal_checkpoint();
  EXPECT_GE(w.last_wal_checkpoint_at, armed + 3600.0);
  EXPECT_FALSE(logs.contains("Hourly WAL checkpoint failed"));
  EXPECT_FALSE(logs.contains("DB retention cleanup failed"));
}

}  // namespace
}  // namespace morvane::ui

namespace morvane::ui {
namespace {

TEST(RecoveryWarning, ListsFillsWithoutExitsAndIsShownOncePerDistinctSet) {
  auto row = [](const char* id, double strike, const char* reason) {
    return Json{{"signal_id", id}, {"symbol", "SPXW"}, {"strike", strike}, {"right", "P"}, {"state", "monitoring"},
                {"reject_reason", reason}};
  };
  // Neither an empty reason nor one about a failed close speaks of missing exits, so there is
  // nothing to warn about.
  EXPECT_FALSE(recovery_warning({row("a", 5800, ""), row("b", 5810, "warning_close_failed")}));
  // The reason is matched whatever its case: "NO_EXITS" here and "no_exits" further down both
  // count.
  const auto w = recovery_warning({row("a", 5800, "NO_EXITS_after_fill"), row("b", 5790, "tp_missing_after_restart_replaced")});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->message.toStdString(),
            "⚠️ CRITICAL: After app restart, the following positions\nhad missing or repaired exit orders:\n\n"
            "• SPXW 5800.0P: NO_EXITS_after_fill\n• SPXW 5790.0P: tp_missing_after_restart_replaced\n\n"
            "Review TP/SL status in the Open Positions panel.");
  // The message keeps the order of the rows, but the fingerprint sorts its lines, 5790 before
  // 5800. The same set read in another order is therefore not taken for a new one.
  EXPECT_EQ(w->fingerprint, "• SPXW 5790.0P: tp_missing_after_restart_replaced|• SPXW 5800.0P: NO_EXITS_after_fill");

  // The window: after each recovery run, shown only for a set it has not shown.
  test::Dashboard d({}, false);
  auto& win = *d.window;
  int shown = 0;
  // A direct connection counts inside the emitting call, so the checks below need no event loop.
  QObject::connect(&win, &MainWindow::recovery_warning_sig, &win, [&](const QString&) { ++shown; },
                   Qt::DirectConnection);
  auto after_run = [&] {
    win.recovery_runs_seen = -1;  // as if a run had ended
    win.check_recovery_warning();
  };
  test::insert_trade_row(*d.services->db, row("warn-0001", 5800, "no_exits_after_fill"));
  after_run();
  after_run();
  EXPECT_EQ(shown, 1);
  // A closed trade is no longer among the open rows, so the next run finds an empty set.
  d.services->db->update_trade_state("warn-0001", "closed", Json::object());
  after_run();  // an empty set clears the memory
  // This row differs from the first only in its id, which is not part of the fingerprint. It is
  // shown only because the empty set in between cleared the memory.
  test::insert_trade_row(*d.services->db, row("warn-0002", 5800, "no_exits_after_fill"));
  after_run();
  EXPECT_EQ(shown, 2);
  // No run since: nothing is read.
  win.check_recovery_warning();
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace morvane::ui
