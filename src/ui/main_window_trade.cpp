// What an open-position row asks of the window (its contract's chart, the
// editor of its take-profit or stop-loss, behind a gate of checks) and the
// Tools menu's manual trade and test signal dialogs. Everything here runs on
// the GUI thread; the chart's bar request and the edit itself run on workers.
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <optional>

#include "app/services.h"
#include "common/logging.h"
#include "common/value_read.h"
#include "engine/signal_queue.h"
#include "foundation/settings_api.h"
#include "marketdata/diag.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/market_data_connection.h"
#include "positions/position_editor.h"
#include "storage/local_db.h"
#include "ui/dialogs/tp_sl_edit_dialog.h"
#include "ui/i18n/qt_text.h"
#include "ui/i18n/translation.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/panels/manual_trade_panel.h"
#include "ui/panels/test_signal_panel.h"
#include "ui/theme/theme.h"
#include "ui/widgets/spx_chart.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {

using main_window_detail::as_stored;
using main_window_detail::contract_description;
using main_window_detail::logger;
using main_window_detail::q;
using main_window_detail::row_field;

namespace {

QString tr_(const QString& s) { return i18n::step(s); }

// One look a second, six looks: a chart opened without bars has about six seconds for them to
// reach the cache, and after that it keeps what it shows.
constexpr int CHART_POLL_MS = 1000;
constexpr int CHART_POLLS = 6;
constexpr double CHART_BARS_MIN_INTERVAL = 15.0;
constexpr double CHART_BARS_MAX_AGE = 600.0;

// A missing, null or unreadable setting counts as off, so a feature behind this test stays closed
// unless its switch can be read as truthy.
bool setting_on(const SettingsReader& s, const char* key) {
  try {
    const Json v = s.get(key, false);
    return !v.is_null() && value::truthy(v);
  } catch (...) {
    MLOG_WARNING(logger(), "Setting {} unreadable: {}", key, log::current_exception_text());
    return false;
  }
}

// Null becomes an empty string, so callers can test a missing id or state with empty() and never
// compare against the text of a null.
std::string id_text(const Json& row, const char* key) {
  const Json v = row_field(row, key);
  return v.is_null() ? std::string() : value::text_of(v);
}

// The summary's `md_mark`, else its `mark_price`, when it is a number.
std::optional<double> last_mark(const Json& summary) {
  // The order is the preference. A value that is not a number, or is NaN or infinite, falls
  // through to the next key: `md_mark` NaN with `mark_price` 1.25 gives 1.25.
  for (const char* key : {"md_mark", "mark_price"}) {
    const Json v = row_field(summary, key);
    if (!v.is_number()) continue;
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// Keeps the order of the cached bars; no bars give an empty array, not null.
Json bars_json(const market_data_cache::Bars& bars) {
  Json arr = Json::array();
  for (const auto& b : bars) arr.push_back(market_data_cache::to_json(b));
  return arr;
}

}  // namespace

// --- Position chart ---------------------------------------------------------------------------

void MainWindow::on_chart_requested(const QString& signal_id) {
  if (!_services) return;  // the bare shell has no positions
  try {
    const std::string wanted = signal_id.toStdString();
    std::optional<Json> found;
    if (positions_raw_cache.is_array()) {
      // A row is known by its `signal_id`, and by `id` only when that is empty: a row with
      // signal_id "A" and id "7" answers to "A", not to "7". The first match wins and is copied,
      // so the rest of the method does not depend on the cached list.
      for (const auto& p : positions_raw_cache) {
        std::string id = id_text(p, "signal_id");
        if (id.empty()) id = id_text(p, "id");
        if (id == wanted) {
          found = p;
          break;
        }
      }
    }
    // The position may have left the list since the row was drawn; then no dialog opens and no
    // message is shown.
    if (!found) return;
    const Json pos = *found;
    const Json symbol = row_field(pos, "symbol"), expiry = row_field(pos, "expiry"), strike = row_field(pos, "strike"),
               right = row_field(pos, "right");

    // The bars arrive in the cache later; the request waits on the data
    // connection's worker, so it runs on a worker of its own.
    MarketDataConnection* md = _services->market_data.get();
    // Without a live connection only the request is skipped. The chart still opens on whatever
    // bars the cache holds.
    if (md && md->connected()) {
      // The contract fields are captured by copy because the worker can run on after this method
      // has returned. The connection is a plain pointer, so it has to outlive the worker.
      _start_worker("chart-bars", [md, symbol, expiry, strike, right] {
        try {
          md->refresh_contract_bars(symbol, expiry, strike, right, CHART_BARS_MIN_INTERVAL);
        } catch (...) {
          MLOG_DEBUG(logger(), "Chart bar refresh failed: {}", log::current_exception_text());
        }
      });
    }

    const QString label = contract_description(pos) + " " + as_stored(expiry);
    auto& t = theme();
    auto* dlg = new QDialog(this);
    dlg->setObjectName("positionChartDialog");
    // Title, chart and poll timer are children of the dialog, so closing it frees them all.
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setModal(true);
    set_window_title(dlg, "Chart — " + label);
    dlg->resize(560, 360);
    dlg->setStyleSheet(QString("QDialog { background: %1; }").arg(t.color("bg_panel")));
    auto* v = new QVBoxLayout(dlg);
    auto* title = make_label(label, dlg);
    title->setObjectName("chartTitle");
    title->setStyleSheet(QString("color: %1; background: transparent;").arg(t.color("text")) + t.font_css("base", true));
    v->addWidget(title);
    auto* chart = new SPXChart(dlg);
    chart->setObjectName("positionChart");
    v->addWidget(chart, 1);

    // Built from the same four fields as the bar request; the first draw and each later poll look
    // the bars up under it.
    const std::string key = market_data_cache::make_key(symbol, expiry, strike, right);
    // Taken once at opening. The polls bring newer bars but redraw them with this same mark.
    const std::optional<double> mark = last_mark(pos);
    const market_data_cache::Cache* cache = &_services->market_cache;
    chart->set_bars(bars_json(cache->get_contract_bars(key, CHART_BARS_MAX_AGE)), mark);

    auto* timer = new QTimer(dlg);
    timer->setObjectName("chartPoll");
    timer->setInterval(CHART_POLL_MS);
    // The count is shared through a pointer because the lambda's own captures are const, and it
    // must survive from one timeout to the next.
    auto polls = std::make_shared<int>(0);
    // The chart is the connection's context object, so Qt drops the connection when the chart is
    // destroyed and the captured pointer is not used after that.
    connect(timer, &QTimer::timeout, chart, [chart, timer, cache, key, mark, polls] {
      try {
        const auto bars = cache->get_contract_bars(key, CHART_BARS_MAX_AGE);
        // An empty answer is ignored, so bars already drawn are not wiped when the cache has
        // nothing recent enough.
        if (!bars.empty()) chart->set_bars(bars_json(bars), mark);
      } catch (...) {
        MLOG_DEBUG(logger(), "Chart poll failed: {}", log::current_exception_text());
      }
      // Counts each timeout, whether it found bars, found none or threw, so the polling ends even
      // when no bars ever come.
      if (++*polls >= CHART_POLLS) timer->stop();
    });
    // Deletion on close is deferred to the event loop; stopping here keeps a tick from running in
    // between.
    connect(dlg, &QDialog::finished, timer, &QTimer::stop);
    timer->start();
    chart_dialog = dlg;
    dlg->show();
  } catch (...) {
    // A chart that fails to open is only logged, while the editor and the two panels below also
    // show a toast.
    diag_log("Position chart failed to open", log::Level::Debug, logger());
  }
}

// --- TP/SL editor gate ------------------------------------------------------------------------

void MainWindow::on_edit_tp_requested(const QString& signal_id) { open_tp_sl_editor(signal_id, "tp"); }
void MainWindow::_on_edit_sl_requested(const QString& signal_id) { open_tp_sl_editor(signal_id, "sl"); }

// The checks run in order: feature switch, editor, stored trade, state. The first that fails shows
// its own toast and returns, so the dialog is built only for a trade that passed them all.
void MainWindow::open_tp_sl_editor(const QString& signal_id, const QString& side) {
  if (!_services) return;  // the bare shell has no positions
  try {
    if (!setting_on(_services->settings, "feature_tp_sl_editor")) {
      show_toast(this, tr_("TP/SL editing is disabled. Enable it in Settings → Advanced Features."), "info");
      return;
    }
    positions::PositionEditor* editor = _services->position_editor.get();
    if (!editor) {
      show_toast(this, tr_("Position editor unavailable"), "danger");
      return;
    }
    std::optional<Json> trade;
    try {
      // Read from the database, not from the cached rows, so the state test below sees the stored
      // state. A read that throws leaves `trade` empty and ends in the same "Trade not found"
      // toast as a missing trade.
      trade = _services->db->get_trade(signal_id.toStdString());
    } catch (...) {
      MLOG_WARNING(logger(), "Trade read failed: {}", log::current_exception_text());
    }
    if (!trade || !trade->is_object()) {
      show_toast(this, tr_("Trade not found"), "danger");
      return;
    }
    const std::string state = id_text(*trade, "state");
    // The comparison is exact. A trade in "filled" gets a warning toast naming that state; one
    // with no state is shown as "unknown" and marked as danger.
    if (state != "monitoring") {
      show_toast(this,
                 tr_("Can only edit exits while monitoring (current state: ") + q(state.empty() ? "unknown" : state) +
                     ")",
                 state.empty() ? "danger" : "warning");
      return;
    }

    auto* dlg = new TpSlEditDialog(this, editor, *trade, side);
    dlg->setObjectName("tpSlEditDialog");
    // Kept until its worker has ended, so a result after a close still
    // reaches it; every finish refreshes the dashboard.
    QPointer<TpSlEditDialog> guard(dlg);
    // Runs after a close and after the work settles, and whichever comes last deletes the dialog.
    // Closed while work is running, the first call finds holds_work() true and leaves it; the
    // settling call then deletes it. Work that settles while the dialog is open changes nothing
    // until the close. The guarded pointer turns a call after deletion into a no-op.
    auto release = [guard] {
      if (guard && !guard->isVisible() && !guard->holds_work()) guard->deleteLater();
    };
    connect(dlg, &QDialog::finished, this, [this, release] {
      launch_bg_refresh("tpsl-edit-done");
      release();
    });
    connect(dlg, &TpSlEditDialog::work_settled, this, release);
    tp_sl_dialog = dlg;
    dlg->show();
  } catch (...) {
    diag_log("Failed to open TP/SL editor", log::Level::Error, logger());
    show_toast(this, tr_("Failed to open TP/SL editor"), "danger");
  }
}

// --- Manual trade and test signal -------------------------------------------------------------

void MainWindow::open_manual_trade() {
  if (!_services) return;  // the bare shell has no menus
  try {
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName("manualTradeDialog");
    set_window_title(dialog, "Manual Trade");
    dialog->setMinimumSize(500, 560);
    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(0, 0, 0, 0);
    // The panel is a child of the dialog and is destroyed with it; the settings, clock, queue and
    // data connection stay the property of the services.
    auto* panel = new ManualTradePanel(_services->settings, _trade_panel_threads, dialog, _services->clock);
    v->addWidget(panel);
    panel->set_queue(_services->queue.get());
    // Has its own catch so that a failure to hand over the connection costs only the connection:
    // the outer catch would give up the whole dialog.
    try {
      panel->set_data_conn(_services->market_data.get());
    } catch (...) {
      MLOG_DEBUG(logger(), "Manual trade panel: no data connection: {}", log::current_exception_text());
    }
    connect(panel, &ManualTradePanel::trade_submitted, this,
            [this](const QString&) { launch_bg_refresh("manual-trade-submitted"); });
    dialog->show();
  } catch (...) {
    diag_log("Failed to open Manual Trade panel", log::Level::Error, logger());
    show_toast(this, tr_("Manual Trade panel unavailable"), "danger");
  }
}

// Built like the manual trade dialog, but the panel takes neither the data connection nor the
// shared panel threads.
void MainWindow::open_test_signal() {
  if (!_services) return;  // the bare shell has no menus
  try {
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName("testSignalDialog");
    set_window_title(dialog, "Send Test Signal");
    dialog->setMinimumSize(500, 520);
    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(0, 0, 0, 0);
    auto* panel = new TestSignalPanel(_services->settings, dialog, _services->clock);
    v->addWidget(panel);
    panel->set_queue(_services->queue.get());
    connect(panel, &TestSignalPanel::signal_submitted, this,
            [this](const QString&) { launch_bg_refresh("test-signal-submitted"); });
    dialog->show();
  } catch (...) {
    diag_log("Failed to open Test Signal panel", log::Level::Error, logger());
    show_toast(this, tr_("Test Signal panel unavailable"), "danger");
  }
}

}  // namespace morvane::ui
