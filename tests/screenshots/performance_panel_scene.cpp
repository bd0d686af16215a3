// The performance panel over a trade database of a few closed trades: both
// tabs with winning, losing and flat amounts, and the period list open.
#include <QComboBox>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>

#include "screenshots/scene.h"
#include "storage/local_db.h"
#include "support/fake_settings.h"
#include "support/qt_wait.h"
#include "support/trade_rows.h"
#include "ui/panels/performance_panel.h"

namespace morvane::shots {
namespace {

// Stores one closed trade. The amount is carried by the prices rather than by a profit field: with
// a fill of 2.0 and one contract, a pnl of -110 becomes an exit price of 0.90. The close time of
// 15:00 UTC is 18:00 in Riyadh, so the trade keeps its date in the zone the scene sets.
void trade(LocalDB& db, const std::string& id, const char* strategy, const std::string& day, double pnl) {
  test::insert_trade_row(db, {{"signal_id", id},
                              {"state", "closed"},
                              {"strategy_id", strategy},
                              {"fill_price", 2.0},
                              {"fill_qty", 1},
                              {"exit_price", 2.0 + pnl / 100.0},
                              {"closed_at", day + "T15:00:00.000000+00:00"}});
}

void run(SceneContext& ctx) {
  QTemporaryDir dir;
  test::FakeSettings settings{{"app_timezone", "Asia/Riyadh"}};
  LocalDB db(dir.filePath(QStringLiteral("local.db")).toStdString(), settings, ctx.clock());
  // Both groupings mix signs. By strategy the sums are 1124.5, -125, 0 and 310.25; by day they are
  // 1149.5, -110 and 270.25.
  trade(db, "m1", "spx_momo", "2026-03-09", 1234.5);
  trade(db, "m2", "spx_momo", "2026-03-06", -110.0);
  trade(db, "f1", "fade", "2026-03-09", -85.0);
  trade(db, "f2", "fade", "2026-03-05", -40.0);
  trade(db, "u1", "", "2026-03-06", 0.0);
  trade(db, "b1", "breakout", "2026-03-05", 310.25);

  QWidget frame;
  frame.setStyleSheet(QStringLiteral("background: #161b22;"));
  frame.resize(620, 330);
  // The panel is a child of frame but lives on the stack. Being declared later, it is destroyed
  // first and leaves the parent's child list before frame deletes its children.
  ui::PerformancePanel panel(db, &frame, ctx.clock());
  panel.setGeometry(10, 10, 600, 310);
  QSignalSpy spy(&panel, &ui::PerformancePanel::refreshed);
  // A timeout is recorded as a failure, and the scene still goes on to its grabs.
  ctx.check(test::qt_wait_until([&] { return spy.count() >= 1; }), "by_strategy", "panel refreshed");

  const Keys amounts = {{"positive", QColor(ui::PERFORMANCE_POSITIVE)},
                        {"negative", QColor(ui::PERFORMANCE_NEGATIVE)},
                        {"table", QColor("#1a1f27")},
                        {"selected tab", QColor("#1f6feb")}};
  QImage strategies = ctx.grab(frame);
  ctx.save(strategies, "by_strategy");
  ctx.expect_no_magenta(strategies, "by_strategy");
  ctx.expect_colors(strategies, "by_strategy", amounts);

  panel.tabs()->setCurrentIndex(1);
  QImage days = ctx.grab(frame);
  ctx.save(days, "by_day");
  ctx.expect_no_magenta(days, "by_day");
  ctx.expect_colors(days, "by_day", amounts);
}

const SceneRegistration reg("performance_panel", run);

}  // namespace
}  // namespace morvane::shots
