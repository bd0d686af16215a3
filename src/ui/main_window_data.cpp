// Keeps the dashboard current: one background refresh at a time gathers the
// figures, hands them to the GUI thread by queued signal and publishes the
// same records for the phone.
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>

#include "app/services.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "marketdata/data_enricher.h"
#include "marketdata/market_data_cache.h"
#include "marketdata/session_tracker.h"
#include "mobile/mobile_cache.h"
#include "positions/position_tracker.h"
#include "risk/balance_checker.h"
#include "storage/local_db.h"
#include "ui/i18n/qt_text.h"
#include "ui/main_window.h"
#include "ui/main_window_internal.h"
#include "ui/widgets/display_format.h"
#include "ui/widgets/pnl_chart.h"
#include "ui/widgets/position_row.h"
#include "ui/widgets/spx_chart.h"

namespace morvane::ui {

using value::read_number;
using value::read_whole;
using value::strip;
using value::text_of;
using value::truthy;

using main_window_detail::logger;
using main_window_detail::q;

namespace {


// A finite number, or nothing: non-finite counts as absent.
std::optional<double> finite(const Json& v) {
  // JSON booleans, nulls and text fail this test, so numeric text such as "12.5" also counts as
  // absent here; _fmt_money reads text by another route.
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // Later code relies on this: a NaN would upset the sort order in transform_positions, and
  // converting it to an integer in _on_stats_data_ui would be undefined.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Sort key: absent last; numbers by value; other values as 0 then lower-case text.
struct SortKey {
  // A fresh key starts as absent, so the early returns in sort_key can hand it back unchanged.
  bool absent = true;
  double number = 0.0;
  std::string text;
};
// Builds the key for one row. A value of 12.5 gives number 12.5 and empty text, while "AAPL" gives
// number 0 and text "aapl". In a column that mixes both, text therefore sorts after negative
// numbers and before positive ones.
SortKey sort_key(const Json& row, const std::string& key) {
  SortKey k;
  // The contains test must come first, because reading a missing key from a constant JSON object
  // is undefined.
  if (!row.is_object() || !row.contains(key)) return k;
  const Json& v = row[key];
  if (v.is_null()) return k;
  if (v.is_number()) {
    auto d = finite(v);
    // A NaN or infinity is placed with the missing values, which keeps the comparison in
    // transform_positions consistent.
    if (!d) return k;
    k.absent = false;
    k.number = *d;
    return k;
  }
  k.absent = false;
  std::string t = text_of(v);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can have.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  k.text = std::move(t);
  return k;
}

}  // namespace

// Formats a number, or text that reads as a finite number, with two decimals: 12.5 becomes
// "$12.50".
QString _fmt_money(const Json& value) {
  std::optional<double> d;
  if (value.is_number())
    d = finite(value);
  else if (value.is_string())
    d = read_finite(value);
  // Null, booleans, objects and unreadable text end here, so an unknown amount looks different
  // from a real zero.
  if (!d) return kDash;
  return "$" + q(text::fixed(*d, 2));
}

// Filters first and then sorts a copy, leaving the caller's array untouched. It reads no widget:
// the choices arrive in the view, which _position_view fills from the combo boxes.
Json transform_positions(const Json& positions, const PositionView& view) {
  Json out = Json::array();
  if (!positions.is_array()) return out;
  for (const auto& p : positions) {
    // The filters C, P, win and lose have a branch below. Any other value, including "all", lets
    // each row through.
    const std::string& f = view.filter;
    if (f == "C" || f == "P") {
      // A row without a usable right yields empty text, fails the prefix test below and is dropped
      // from both the C and the P view.
      std::string right = p.is_object() && p.contains("right") && !p["right"].is_null() ? text_of(p["right"]) : "";
      std::transform(right.begin(), right.end(), right.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      // rfind with position 0 tests the prefix, so "C", "call" and "CALL" all pass the filter C
      // once upper-cased.
      if (right.rfind(f, 0) != 0) continue;
    } else if (f == "win" || f == "lose") {
      auto pnl = p.is_object() && p.contains("unreal_pnl") ? finite(p["unreal_pnl"]) : std::nullopt;
      // A row with no finite result is left out of both views. So is a result of exactly 0, which
      // meets <= 0 for win and >= 0 for lose.
      if (!pnl || (f == "win" ? *pnl <= 0 : *pnl >= 0)) continue;
    }
    out.push_back(p);
  }
  // With no sort key the rows keep the order in which they came.
  if (view.sort_key.empty()) return out;
  try {
    // Sorts pairs of key and row index, so each key is worked out once and no JSON row is moved
    // while sorting. The stable sort keeps rows with equal keys in their incoming order.
    std::vector<std::pair<SortKey, std::size_t>> keys;
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(sort_key(out[i], view.sort_key), i);
    const bool desc = view.descending;
    std::stable_sort(keys.begin(), keys.end(), [desc](const auto& a, const auto& b) {
      // When just one side is absent, the answer is true if that side is b, which puts a first.
      // This stands before the direction is looked at, so descending order does not bring the gaps
      // to the top.
      if (a.first.absent != b.first.absent) return b.first.absent;  // absent last either way
      if (a.first.absent) return false;
      auto less = [](const SortKey& x, const SortKey& y) {
        // Two text values both carry number 0 and so fall through to the text comparison.
        if (x.number != y.number) return x.number < y.number;
        return x.text < y.text;
      };
      // Descending order swaps the arguments instead of negating the result. Negation would make
      // equal keys each come before the other, which std::stable_sort does not allow.
      return desc ? less(b.first, a.first) : less(a.first, b.first);
    });
    Json sorted = Json::array();
    for (const auto& k : keys) sorted.push_back(out[k.second]);
    return sorted;
  } catch (...) {
    // Rows that cannot be ordered are shown as they came.
    return out;
  }
}

// Reads the combo boxes, so it must run on the GUI thread. A box that does not exist leaves the
// defaults of PositionView in place.
PositionView MainWindow::_position_view() const {
  PositionView v;
  if (pos_filter) v.filter = pos_filter->currentData().toString().toStdString();
  // A combo box with no current item gives an empty string, which is turned into "all".
  if (v.filter.empty()) v.filter = "all";
  if (pos_sort) {
    // Each sort choice carries a two-element list: the row key and whether to sort descending.
    // Data of any other length leaves the default order.
    const QVariantList data = pos_sort->currentData().toList();
    if (data.size() == 2) {
      v.sort_key = data[0].toString().toStdString();
      v.descending = data[1].toBool();
    }
  }
  return v;
}

Json MainWindow::_transform_positions(const Json& positions) const {
  return transform_positions(positions, _position_view());
}

// The refresh emits from a worker thread. Queued delivery copies the arguments and runs the slot
// on the window's thread, where widgets may be touched. It needs argument types that Qt's
// meta-object system knows.
void MainWindow::_connect_data_signals() {
  connect(this, &MainWindow::account_data_sig, this, &MainWindow::_on_account_data_ui, Qt::QueuedConnection);
  connect(this, &MainWindow::positions_data_sig, this, &MainWindow::_on_positions_data_ui, Qt::QueuedConnection);
  connect(this, &MainWindow::closed_trades_data_sig, this, &MainWindow::_on_closed_trades_data_ui,
          Qt::QueuedConnection);
  connect(this, &MainWindow::stats_data_sig, this, &MainWindow::_on_stats_data_ui, Qt::QueuedConnection);
  // This signal and the next both ask for a refresh. A burst of them does not pile up, since
  // launch_bg_refresh turns down a request while one is running.
  connect(this, &MainWindow::position_update_sig, this, &MainWindow::refresh_positions, Qt::QueuedConnection);
  connect(this, &MainWindow::refresh_positions_sig, this, &MainWindow::refresh_positions, Qt::QueuedConnection);
  connect(this, &MainWindow::status_text_sig, this, &MainWindow::_statusbar_set_text, Qt::QueuedConnection);
}

// --- The refresh -------------------------------------------------------------------

bool MainWindow::get_bg_refresh_running() const {
  std::lock_guard lock(_bg_refresh_lock);
  return _bg_refresh_running;
}

void MainWindow::set_bg_refresh_running(bool running) {
  std::lock_guard lock(_bg_refresh_lock);
  _bg_refresh_running = running;
}

// Tests and sets the flag under one lock. Calling the getter and then the setter would let two
// threads both see false and both start a refresh.
bool MainWindow::try_start_bg_refresh() {
  std::lock_guard lock(_bg_refresh_lock);
  if (_bg_refresh_running) return false;
  _bg_refresh_running = true;
  return true;
}

// Returns true when a worker was started. A request made during a running refresh is dropped, not
// remembered, so the caller must ask again if it needs newer figures. The services are tested
// first so that the flag is not taken in vain.
bool MainWindow::launch_bg_refresh(const std::string& thread_name) {
  if (!_services || !try_start_bg_refresh()) return false;
  try {
    // From here the worker owns the flag, and the guard in _bg_refresh_data gives it back.
    _start_worker(thread_name, [this] { _bg_refresh_data(); });
  } catch (...) {
    // No worker exists to clear the flag, so it is released here; otherwise each later refresh
    // would be refused.
    set_bg_refresh_running(false);
    MLOG_DEBUG(logger(), "Background refresh not started: {}", log::current_exception_text());
    return false;
  }
  return true;
}

void MainWindow::refresh_positions() { launch_bg_refresh("ui-bg-refresh-pos"); }

// Runs on the worker and reaches the widgets through signals alone. The steps have their own
// handlers, so one failing source does not keep the others from being shown.
void MainWindow::_bg_refresh_data() {
  // The destructor releases the refresh flag on every way out. Because the guard stands outside
  // the try block, the flag stays taken until the last step or the outer handler is done.
  struct Clear {
    MainWindow* w;
    ~Clear() { w->set_bg_refresh_running(false); }
  } clear{this};
  try {
    auto& s = *_services;
    const double started = _clock.now();
    // 1. Account figures, at most every 8 s; a failure keeps the last record.
    if (started - _last_account_refresh >= _account_refresh_interval) {
      try {
        _cached_overview = s.balance->get_account_overview();
        // Set after the read has succeeded, so a failed read is tried again on the next pass. With
        // an interval of 8, a good read at 100 is reused at 105 and renewed at 108.
        _last_account_refresh = started;
      } catch (...) {
        MLOG_WARNING(logger(), "Account overview refresh failed: {}", log::current_exception_text());
      }
    }
    // A copy, so that the session and SPX fields added below do not stay behind in the cached
    // overview and reappear as old values in a later pass.
    Json account = _cached_overview;
    // 2. Positions.
    Json positions = Json::array();
    try {
      positions = Json(s.tracker->get_open_positions_summary());
    } catch (...) {
      MLOG_WARNING(logger(), "Position summary refresh failed: {}", log::current_exception_text());
      positions = Json::array();
    }
    // 3-4. Market data: the watch list, SPX, and the enrichment.
    MarketDataConnection* md = s.market_data.get();
    // Without a market data connection, the watch list, the enrichment and the SPX price are all
    // skipped, and the plain summary is shown.
    if (md) {
      try {
        if (md->connected()) {
          // Needs the positions read in step 2, since the watch list is built from them.
          md->sync_watchlist(positions);
          md->watch_spx();
          md->refresh_spx_bars(30.0);
        }
      } catch (...) {
        MLOG_DEBUG(logger(), "Market data watchlist upkeep failed: {}", log::current_exception_text());
      }
      try {
        // Works from the market cache and runs even while the connection is down. The assignment
        // takes place when the call returns, so an exception leaves the plain summary in use.
        positions = enrich_positions(s.market_cache, positions);
      } catch (...) {
        MLOG_DEBUG(logger(), "Position enrichment failed: {}", log::current_exception_text());
      }
    }
    // 5. Closed trades.
    Json closed = Json::array();
    try {
      closed = Json(s.db->get_closed_trades_today(CLOSED_TRADES_LIMIT));
    } catch (...) {
      MLOG_WARNING(logger(), "Closed-trades refresh failed: {}", log::current_exception_text());
      closed = Json::array();
    }
    // 6. Positions, then closed trades.
    Q_EMIT positions_data_sig(positions);
    // Both lists go out before the statistics are read, so a slow query there does not hold them
    // up. The queued connection copies them, which leaves the locals usable for the phone's copy.
    Q_EMIT closed_trades_data_sig(closed);
    // 7. Statistics.
    Json stats = Json::object();
    try {
      stats = s.db->get_stats();
      // The code after this treats the statistics as an object, so any other kind of value is
      // replaced by an empty one.
      if (!stats.is_object()) stats = Json::object();
    } catch (...) {
      MLOG_WARNING(logger(), "Stats refresh failed: {}", log::current_exception_text());
      stats = Json::object();
    }
    Q_EMIT stats_data_sig(stats);
    // 8. Session change.
    try {
      SessionChange change = compute_session_change(account, stats);
      // Both the flag and a finite percentage are required. Otherwise the record keeps what it
      // had, and a label whose key is absent shows a dash.
      if (truthy(change.value("available", Json(false))) && finite(change.value("session_pct", Json()))) {
        account["session_pct"] = change["session_pct"];
        account["session_pnl"] = change.value("session_pnl", Json());
      }
    } catch (...) {
      MLOG_DEBUG(logger(), "Session change unavailable: {}", log::current_exception_text());
    }
    // 9. SPX index price, when fresh.
    if (md) {
      try {
        // When no price is returned the key stays out of the record, and _on_account_data_ui then
        // leaves the last price on its label.
        if (auto spx = s.market_cache.get_spx(5.0)) account["spx_price"] = text::round_cents(*spx);
      } catch (...) {
        MLOG_DEBUG(logger(), "SPX price unavailable: {}", log::current_exception_text());
      }
    }
    // 10. The account record.
    Q_EMIT account_data_sig(account);
    // 11. The phone's copy: the same four records.
    try {
      // Must stay the last step: the moves hand over the four records, and the locals may not be
      // read afterwards.
      s.mobile_cache.update_all({.account = mobile::share(std::move(account)),
                                 .positions = mobile::share(std::move(positions)),
                                 .closed_trades = mobile::share(std::move(closed)),
                                 .stats = mobile::share(std::move(stats))});
    } catch (...) {
      MLOG_DEBUG(logger(), "Phone cache update failed: {}", log::current_exception_text());
    }
  } catch (...) {
    // Catches what the inner handlers do not cover, such as a failure while a record is copied for
    // a signal.
    MLOG_DEBUG(logger(), "Background refresh error: {}", log::current_exception_text());
  }
}

// --- GUI-thread slots ---------------------------------------------------------------

void MainWindow::_on_account_data_ui(const Json& record) {
  // These figures are coloured by sign. The others keep the neutral colour.
  static const std::set<std::string> PNL_KEYS = {"unrealized_pnl", "realized_pnl", "session_pct"};
  for (auto& [key, label] : acct_labels) {
    try {
      // A missing key is replaced by the dash as text, which then takes the string branch below. A
      // record that is not an object therefore puts a dash on each label.
      Json v = record.is_object() && record.contains(key) ? record[key] : Json(kDash.toStdString());
      QString text;
      QString color = "#f3f3f3";
      if (auto d = finite(v)) {
        // For example, a cushion of 41.26 reads "41.3%" and a session change of 1.5 reads
        // "+1.50%". A negative change brings its own minus sign, so just the plus is added.
        if (key == "cushion_pct")
          text = q(text::fixed(*d, 1)) + "%";
        else if (key == "session_pct")
          text = (*d >= 0 ? "+" : "") + q(text::fixed(*d, 2)) + "%";
        else
          text = q(text::money(*d, 2));
        if (PNL_KEYS.count(key)) color = *d >= 0 ? "#4ade80" : "#ff6b6b";
      } else {
        text = v.is_string() ? q(v.get<std::string>()) : q(text_of(v));
      }
      label->setText(text);  // figures and outside texts, never translated
      label->setStyleSheet(QString("color: %1; font-weight: 700; font-size: 15px;").arg(color));
    } catch (...) {
      // The handler sits inside the loop, so one label that fails does not stop those after it.
      MLOG_DEBUG(logger(), "Account label {} not updated: {}", key, log::current_exception_text());
    }
  }
  try {
    std::optional<double> spx;
    if (record.is_object() && record.contains("spx_price")) spx = finite(record["spx_price"]);
    if (spx_price_label && spx) spx_price_label->setText(q(text::grouped(*spx, 2)));
    if (spx_chart && _services && _services->market_data) {
      // The bars come straight from the shared cache and not from the record. The cache is thus
      // read on this thread while the refresh worker may be using it too.
      const auto bars = _services->market_cache.get_spx_bars(300.0);
      // With no bars the chart keeps what it last drew.
      if (!bars.empty()) {
        Json arr = Json::array();
        for (const auto& b : bars) arr.push_back(market_data_cache::to_json(b));
        spx_chart->set_bars(arr, spx);
      }
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "SPX chart update failed: {}", log::current_exception_text());
  }
}

// Receives lists from the background refresh and from the tracker's summary listener; whichever
// arrives last is shown. The unfiltered list is kept so that _reapply_position_view can redraw
// without a new refresh.
void MainWindow::_on_positions_data_ui(const Json& positions) {
  positions_raw_cache = positions.is_array() ? positions : Json::array();
  const Json view = _transform_positions(positions_raw_cache);
  set_title(pos_group, QString("Open Positions (%1)").arg(view.size()));
  pos_list->update_positions(view);
  // Follows the unfiltered list, unlike the title. With three open positions all hidden by the
  // filter, the title says 0 and the button stays enabled.
  close_all_btn->setEnabled(!positions_raw_cache.empty());
}

// Applies the current filter and order to the list already held, without starting a worker.
void MainWindow::_reapply_position_view() {
  try {
    const Json view = _transform_positions(positions_raw_cache);
    set_title(pos_group, QString("Open Positions (%1)").arg(view.size()));
    pos_list->update_positions(view);
  } catch (...) {
    MLOG_DEBUG(logger(), "Position view refresh failed: {}", log::current_exception_text());
  }
}

// Closed trades are shown as they come: the filter and sort boxes apply to open positions alone.
void MainWindow::_on_closed_trades_data_ui(const Json& trades) {
  _closed_today_cache = trades.is_array() ? trades : Json::array();
  set_title(closed_group, QString("Today's Closed Positions (%1)").arg(_closed_today_cache.size()));
  closed_list->update_positions(_closed_today_cache);
  try {
    if (pnl_chart) {
      // The trades must be set first, because the statistics row below takes its figures from the
      // chart.
      pnl_chart->set_trades(_closed_today_cache);
      if (pnl_stats_row) pnl_stats_row->update_stats(pnl_chart->stats());
    }
  } catch (...) {
    MLOG_DEBUG(logger(), "P&L chart update failed: {}", log::current_exception_text());
  }
}

void MainWindow::_on_stats_data_ui(const Json& stats) {
  try {
    const Json s = stats.is_object() ? stats : Json::object();
    // Missing, non-numeric and non-finite counts read as 0. The cast cuts the fraction, so 7.9
    // shows as 7.
    auto whole = [&](const char* key) {
      auto d = s.contains(key) ? finite(s[key]) : std::nullopt;
      return QString::number(static_cast<long long>(d.value_or(0.0)));
    };
    // at() throws for a name that is not there, and the handler below then skips the labels that
    // follow.
    stat_labels.at("signals_received")->setText(whole("today_signals"));
    stat_labels.at("trades_executed")->setText(whole("today_trades"));
    stat_labels.at("trades_rejected")->setText(whole("today_rejected"));
    const double pnl = (s.contains("today_pnl") ? finite(s["today_pnl"]) : std::nullopt).value_or(0.0);
    auto* l = stat_labels.at("today_pnl");
    l->setText(q(text::money(pnl, 2)));
    // Zero counts as a gain here and is green, as in the account labels.
    l->setStyleSheet(QString("color: %1; font-weight: 700; font-size: 20px;").arg(pnl >= 0 ? "#4ade80" : "#ff6b6b"));
  } catch (...) {
    MLOG_DEBUG(logger(), "Stats labels update failed: {}", log::current_exception_text());
  }
}

void MainWindow::_statusbar_set_text(const QString& text) { set_text(statusbar, text); }

// Copies the stored setting to the button, not the other way round. A setting that is absent reads
// as off.
void MainWindow::mirror_kill_switch() {
  const bool stored = truthy(_services->settings.get("kill_switch", false));
  if (kill_btn->isChecked() == stored) return;
  // setChecked would otherwise emit the button's signals as if the user had pressed it. With them
  // blocked, the style has to be updated by the direct call below.
  QSignalBlocker block(kill_btn);
  kill_btn->setChecked(stored);
  _update_kill_switch_style();
}

// --- Recent signals -----------------------------------------------------------------

int MainWindow::signal_cards() const {
  int n = 0;
  for (int i = 0; i < sig_layout->count(); ++i) {
    auto* w = sig_layout->itemAt(i)->widget();
    if (w && w != sig_empty) ++n;
  }
  return n;
}

// Puts a card for the signal at the top of the list and trims the oldest from the bottom. A signal
// that is not an object still gets a card, with "?" for its fields.
void MainWindow::add_signal_to_ui(const Json& signal) {
  if (sig_empty) {
    sig_layout->removeWidget(sig_empty);
    sig_empty->deleteLater();
    // Cleared at once, since deleteLater destroys the label later on and signal_cards compares
    // against this pointer.
    sig_empty = nullptr;
  }
  const Json s = signal.is_object() ? signal : Json::object();
  auto field = [&](const char* key) { return s.contains(key) ? main_window_detail::as_stored(s[key]) : QString("?"); };

  auto* card = new QFrame();
  // The name limits the style rule to the card itself. A QLabel is also a QFrame, so a rule for
  // plain QFrame would draw a border round each label inside.
  card->setObjectName("signalCard");
  card->setStyleSheet("QFrame#signalCard { background: #1a2a3a; border: 1px solid #333; border-radius: 4px; "
                      "padding: 4px; }");
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(8, 2, 8, 2);
  auto* time = new QLabel(card);
  // The clock gives seconds and Qt wants milliseconds. This is the moment the card is made, in
  // local time, not a time taken from the signal.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(_clock.now() * 1000.0));
  time->setText(local.toString("HH:mm:ss"));
  time->setStyleSheet("color: #666; font-size: 11px;");
  row->addWidget(time);
  const std::string strategy =
      s.contains("strategy_id") && !s["strategy_id"].is_null() ? strip(text_of(s["strategy_id"])) : std::string();
  // A missing, null or blank strategy gets no pill.
  if (!strategy.empty()) {
    const QString color = strategy.find('2') != std::string::npos ? "#7f77dd" : "#1D9E75";
    auto* pill = new QLabel(card);
    // Qt labels guess the format by default, so outside text containing tags would be rendered as
    // markup. Plain text shows it as it stands.
    pill->setTextFormat(Qt::PlainText);
    pill->setText(q(strategy));
    pill->setObjectName("strategyPill");
    QString bg = color, border = color;
    // Qt reads an eight-digit colour as #AARRGGBB, so the opacity goes in right after the hash.
    // "#1D9E75" becomes "#201D9E75" for a faint background, about 13% opaque, and "#601D9E75" for
    // a border of about 38%.
    bg.insert(1, "20");
    border.insert(1, "60");
    pill->setStyleSheet(QString("color: %1; font-size: 10px; font-weight: bold; background: %2; border: 1px solid %3; "
                                "border-radius: 3px; padding: 1px 5px;")
                            .arg(color, bg, border));
    row->addWidget(pill);
  }
  QString right = field("right");
  // The first letter of the right is enough here: "CALL" after a strike of 5000 reads "5000C". A
  // missing right stays "?".
  const QString desc = field("symbol") + " " + field("strike") + right.left(1) + " @ $" + field("entry_price");
  auto* text = new QLabel(card);
  text->setObjectName("signalText");
  text->setTextFormat(Qt::PlainText);
  text->setText(desc);
  text->setStyleSheet("color: #eee; font-size: 12px; font-weight: bold;");
  row->addWidget(text);
  row->addStretch();
  sig_layout->insertWidget(0, card);
  // New cards enter at index 0, so the last item is the oldest. removeWidget takes it out of the
  // layout, which lowers the count for the next test, and the widget then has to be deleted
  // separately.
  while (signal_cards() > RECENT_SIGNALS_KEPT) {
    auto* last = sig_layout->itemAt(sig_layout->count() - 1)->widget();
    sig_layout->removeWidget(last);
    delete last;
  }
  // Counted after the trimming, so the title matches the cards on view.
  set_title(sig_group, QString("Recent Signals (%1)").arg(signal_cards()));
}

}  // namespace morvane::ui
