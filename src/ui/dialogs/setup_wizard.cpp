/*
 * Builds a modal dialog whose pages take their starting values from the settings store and write
 * them back one page at a time. The constructor creates the frame and the pages, then offers a
 * time zone, which needs the trade page's field to exist. From then on _current drives everything:
 * go_next picks what to store by it, and _show_page changes it together with the visible page and
 * the navigation texts. The trade page is checked before anything of it is stored, and a refused
 * value keeps the user there. Going back neither stores nor undoes anything.
 */
#include "ui/dialogs/setup_wizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeZone>
#include <QVBoxLayout>
#include <algorithm>

#include "common/logging.h"
#include "foundation/config.h"
#include "foundation/endpoint.h"
#include "foundation/settings.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {
// Created on first use and kept for the life of the program.
log::Logger& logger() {
  static log::Logger lg = log::get("setup_wizard");
  return lg;
}

// Trimming makes a stored text of blanks count as empty, which the time-zone code below relies on.
QString stored_text(const Settings& store, const char* key) {
  return QString::fromStdString(config::to_str(store.get(key))).trimmed();
}

// A mode text as the Settings dialog reads it: trimmed, any letter case.
bool is_paper(const QString& mode) { return mode.compare(QStringLiteral("paper"), Qt::CaseInsensitive) == 0; }

// The key's form-field range, the same as the settings dialog's.
void set_field_range(QSpinBox* box, const char* key) {
  const auto range = config::field_range(key);
  box->setRange(range.lo, range.hi);
}

// The stored value inside that range.
int field_value(const Settings& store, const char* key, long long fallback) {
  const auto range = config::field_range(key);
  return static_cast<int>(config::to_int(store.get(key), fallback, range.lo, range.hi));
}


// The range has to be set before a caller loads a value: a QDoubleSpinBox starts with 0 to 99.99,
// and the stop-loss default of 100.0 would be cut to 99.99. Values are rounded to two decimals.
QDoubleSpinBox* decimal_box(double lo, double hi, QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setRange(lo, hi);
  box->setDecimals(2);
  return box;
}

// The order is a contract: index 0 is "%" and index 1 is "$". _apply_enable_rules and
// _save_trade_page read the index, not the item data.
QComboBox* money_mode_combo(QWidget* parent) {
  auto* combo = new QComboBox(parent);
  add_item(combo, "% of entry", QStringLiteral("%"));
  add_item(combo, "$ amount", QStringLiteral("$"));
  return combo;
}

QLabel* note(const QString& text, QWidget* parent) {
  auto* label = make_label(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1; %2").arg(theme().color("text_muted"), theme().font_css("xs")));
  return label;
}

// A percentage box with its unit after it, in one row.
QWidget* with_unit(QDoubleSpinBox* box, QWidget* parent) {
  // Adding the box to this layout makes the row its parent, so the form handles box and unit as
  // one widget.
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(box, 1);
  auto* unit = make_label("%", row);
  unit->setStyleSheet(QStringLiteral("color: #ccc; font-size: 13px;"));
  h->addWidget(unit);
  return row;
}
}  // namespace

// Holds a reference to the store, which must outlive the dialog.
SetupWizard::SetupWizard(Settings& store, QWidget* parent) : QDialog(parent), _store(store) {
  set_window_title(this, "Morvane — Setup");
  setMinimumSize(520, 560);
  resize(640, 600);
  setModal(true);
  const Theme& t = theme();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QFrame(this);
  header->setObjectName(QStringLiteral("WizardHeader"));
  header->setFixedHeight(56);
  // The selector names the object because QLabel is itself a QFrame; a plain QFrame rule would
  // also draw the border under the labels in the header.
  header->setStyleSheet(QStringLiteral("QFrame#WizardHeader { background: %1; border-bottom: 1px solid %2; }")
                            .arg(t.color("bg_panel"), t.color("border")));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(20, 8, 20, 8);
  auto* title = make_label("Morvane Setup", header);
  title->setStyleSheet(t.font_css("h2", true));
  hl->addWidget(title);
  hl->addStretch(1);
  auto* service = make_label(QString::fromStdString(endpoint::public_service_name()), header);
  service->setStyleSheet(QStringLiteral("%1 color: %2;").arg(t.font_css("sm"), t.color("text_muted")));
  hl->addWidget(service);
  root->addWidget(header);

  _step = make_label("", this);
  _step->setAlignment(Qt::AlignCenter);
  _step->setStyleSheet(QStringLiteral("%1 color: %2; padding: 10px; background: %3;")
                           .arg(t.font_css("sm"), t.color("text_secondary"), t.color("bg_panel")));
  root->addWidget(_step);

  // The order of adding gives the page indexes that go_next tests: 0 broker, 1 trade defaults, 2
  // ready. A page inserted here also needs a change there and in page_count.
  _pages = new QStackedWidget(this);
  _pages->addWidget(_build_broker_page());
  _pages->addWidget(_build_trade_page());
  _pages->addWidget(_build_ready_page());
  root->addWidget(_pages, 1);

  auto* separator = new QFrame(this);
  separator->setFixedHeight(1);
  separator->setStyleSheet(QStringLiteral("background: %1;").arg(t.color("border")));
  root->addWidget(separator);

  auto* nav = new QWidget(this);
  nav->setObjectName(QStringLiteral("WizardNav"));
  nav->setStyleSheet(QStringLiteral("QWidget#WizardNav { background: %1; }").arg(t.color("bg_panel")));
  auto* nl = new QHBoxLayout(nav);
  nl->setContentsMargins(16, 12, 16, 12);
  _back = make_push_button("← Back", nav);
  _back->setStyleSheet(t.button("default"));
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a field would then
  // press one of them. Both navigation buttons opt out.
  _back->setAutoDefault(false);
  _next = make_push_button("Next →", nav);
  _next->setStyleSheet(t.button("primary"));
  _next->setAutoDefault(false);
  nl->addWidget(_back);
  nl->addStretch(1);
  nl->addWidget(_next);
  root->addWidget(nav);

  connect(_back, &QPushButton::clicked, this, &SetupWizard::_go_back);
  connect(_next, &QPushButton::clicked, this, &SetupWizard::go_next);

  setStyleSheet(QStringLiteral("SetupWizard { background: %1; } QLabel { color: %2; background: transparent; }")
                    .arg(t.color("bg_app"), t.color("text")));
  // Needs _back, _next and _step, so it runs once the whole frame is built.
  _update_nav();
  _prefill_timezone_if_empty();
  // 640 x 600 holds every page in the fonts the layout was drawn for; where
  // the system's fonts are taller the dialog opens tall enough for the
  // tallest page, so no field is squeezed.
  ensurePolished();
  // Only the height can grow: a size hint 700 high gives 640 x 700, while one of 580 leaves 640 x
  // 600.
  resize(width(), std::max(height(), sizeHint().height()));
}

// The label starts without a parent; the page's layout hands it one when it is added.
QLabel* SetupWizard::_section_header(const QString& text) {
  auto* label = make_label(text);
  label->setStyleSheet(QStringLiteral("%1 color: %2;").arg(theme().font_css("h2", true), theme().color("text")));
  return label;
}

// Creates the connection fields and loads them from the store. The page has no parent until the
// stacked widget takes it over. go_next reads these widgets when the user leaves the page.
QWidget* SetupWizard::_build_broker_page() {
  const Theme& t = theme();
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(32, 24, 32, 20);
  v->setSpacing(12);
  v->addWidget(_section_header("IB Gateway / TWS"));
  auto* intro = make_label(
      "Make sure IB Gateway or TWS is running with API access enabled. Morvane will auto-detect the port.", page);
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color: %1;").arg(t.color("text_secondary")));
  v->addWidget(intro);
  v->addSpacing(6);

  auto* form = new QFormLayout;
  form->setVerticalSpacing(10);
  // Paper must stay at index 0, since go_next turns the index, not the item data, into the stored
  // mode.
  _mode = new QComboBox(page);
  add_item(_mode, "Paper Trading (recommended)", QStringLiteral("paper"));
  add_item(_mode, "Live Trading", QStringLiteral("live"));
  _mode->setCurrentIndex(is_paper(stored_text(_store, "ib_mode")) ? 0 : 1);
  _port = new QSpinBox(page);
  set_field_range(_port, "ib_port");
  // Qt shows this text instead of the number while the box stands at its minimum, so it stands for
  // port 0 as long as the range starts at 0.
  _port->setSpecialValueText(i18n::step(QStringLiteral("Auto-detect")));
  _port->setValue(field_value(_store, "ib_port", 0));
  _client_id = new QSpinBox(page);
  set_field_range(_client_id, "ib_client_id");
  _client_id->setValue(field_value(_store, "ib_client_id", 10));
  // The casts give the braced list a single element type, which the loop needs.
  for (QWidget* w : {static_cast<QWidget*>(_mode), static_cast<QWidget*>(_port), static_cast<QWidget*>(_client_id)})
    w->setMinimumHeight(34);
  add_row(form, "Trading Mode:", _mode);
  add_row(form, "Port (0 = auto):", _port);
  add_row(form, "Client ID:", _client_id);
  v->addLayout(form);

  auto* warning = make_label(
      "⚠  Start with Paper Trading. Only switch to Live after thorough testing. Morvane enforces paper/live "
      "mismatch detection.",
      page);
  warning->setWordWrap(true);
  warning->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %1; border-radius: %3px;"
                                        " padding: 8px 10px;")
                             .arg(t.color("warning"), t.color("warning_bg"))
                             .arg(t.radius("sm")));
  v->addWidget(warning);
  v->addStretch(1);
  return page;
}

// Creates the trade fields, loads the stored values and only then connects the signals.
// _save_trade_page reads the same widgets back.
QWidget* SetupWizard::_build_trade_page() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(32, 20, 32, 16);
  v->setSpacing(10);

  auto* form = new QFormLayout;
  form->setVerticalSpacing(8);

  _quantity = new QSpinBox(page);
  set_field_range(_quantity, "default_quantity");
  _quantity->setValue(field_value(_store, "default_quantity", 1));
  add_row(form, "Contracts per signal:", _quantity);

  _tp_mode = money_mode_combo(page);
  _tp_mode->setCurrentIndex(stored_text(_store, "tp_mode") == "%" ? 0 : 1);
  // The lower bound lifts a stored 0 to 0.01, so the field cannot show a take profit of zero.
  _tp_value = decimal_box(0.01, 9999.00, page);
  _tp_value->setValue(config::to_float(_store.get("tp_value"), 5.0));
  auto* tp_row = new QHBoxLayout;
  tp_row->addWidget(_tp_mode);
  tp_row->addWidget(_tp_value, 1);
  add_row(form, "Take Profit:", tp_row);

  _sl_enabled = make_check_box("Enable Stop Loss", page);
  _sl_enabled->setChecked(config::to_bool(_store.get("sl_enabled")));
  form->addRow(_sl_enabled);
  _sl_mode = money_mode_combo(page);
  _sl_mode->setCurrentIndex(stored_text(_store, "sl_mode") == "%" ? 0 : 1);
  _sl_value = decimal_box(0.01, 9999.00, page);
  _sl_value->setValue(config::to_float(_store.get("sl_value"), 100.0));
  auto* sl_row = new QHBoxLayout;
  sl_row->addWidget(_sl_mode);
  sl_row->addWidget(_sl_value, 1);
  add_row(form, "Stop Loss:", sl_row);
  form->addRow(note(
      "Stop Loss is disabled by default for 0DTE strategies.\nEnable only if you want to set a manual floor.", page));

  _dyn_enabled = make_check_box("Enable dynamic TP when same-side positions are losing", page);
  _dyn_enabled->setChecked(config::to_bool(_store.get("dynamic_tp_enabled")));
  form->addRow(_dyn_enabled);
  // Unlike the price boxes, the three dynamic boxes accept 0. That is why _save_trade_page tests
  // step and cap itself; a threshold of 0 is allowed.
  _dyn_threshold = decimal_box(0.0, 1000.0, page);
  _dyn_threshold->setValue(config::to_float(_store.get("dynamic_tp_loss_threshold_pct"), 1.0));
  _dyn_step = decimal_box(0.0, 1000.0, page);
  _dyn_step->setValue(config::to_float(_store.get("dynamic_tp_step_pct"), 5.0));
  _dyn_max = decimal_box(0.0, 1000.0, page);
  _dyn_max->setValue(config::to_float(_store.get("dynamic_tp_max_pct"), 60.0));
  add_row(form, "Count loser at or below:", with_unit(_dyn_threshold, page));
  add_row(form, "TP bump per loser:", with_unit(_dyn_step, page));
  add_row(form, "Max TP cap:", with_unit(_dyn_max, page));

  _max_open = new QSpinBox(page);
  set_field_range(_max_open, "max_open_positions");
  _max_open->setValue(field_value(_store, "max_open_positions", 30));
  add_row(form, "Max open positions:", _max_open);
  _max_daily = new QSpinBox(page);
  set_field_range(_max_daily, "max_daily_trades");
  _max_daily->setValue(field_value(_store, "max_daily_trades", 100));
  add_row(form, "Max daily trades:", _max_daily);
  _timezone = new QLineEdit(page);
  // May be replaced by _prefill_timezone_if_empty at the end of the constructor.
  _timezone->setText(stored_text(_store, "app_timezone"));
  add_row(form, "Timezone:", _timezone);
  form->addRow(note("Auto-detected from your OS. Used for daily rollover and display only.", page));

  for (QWidget* w : std::initializer_list<QWidget*>{_quantity, _tp_mode, _tp_value, _sl_mode, _sl_value,
                                                     _dyn_threshold, _dyn_step, _dyn_max, _max_open, _max_daily,
                                                     _timezone})
    w->setMinimumHeight(32);
  v->addLayout(form);
  v->addStretch(1);

  // Connected after all fields exist: a signal from loading _tp_mode earlier would have run
  // _apply_enable_rules while the stop-loss pointers were still null. The direct call below sets
  // the first state instead.
  connect(_sl_enabled, &QCheckBox::toggled, this, &SetupWizard::_apply_enable_rules);
  connect(_dyn_enabled, &QCheckBox::toggled, this, &SetupWizard::_apply_enable_rules);
  connect(_tp_mode, &QComboBox::currentIndexChanged, this, &SetupWizard::_apply_enable_rules);
  _apply_enable_rules();
  return page;
}

// Shows text only and reads no setting. setup_complete is not yet written while this page is up;
// that happens on Finish.
QWidget* SetupWizard::_build_ready_page() {
  const Theme& t = theme();
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(40, 50, 40, 20);
  v->setSpacing(12);
  auto* done = make_label("✓  Setup Complete", page);
  done->setAlignment(Qt::AlignCenter);
  done->setStyleSheet(QStringLiteral("%1 color: %2;").arg(t.font_css("h1", true), t.color("success")));
  v->addWidget(done);
  auto* next = make_label(
      "Your Morvane client is configured and ready to go.\n\nWhat happens next:\n"
      "  •  The app connects to the signal service automatically\n"
      "  •  When IB Gateway is running, it will auto-connect\n"
      "  •  Incoming signals are validated and executed automatically\n\n"
      "Tip: Start with Paper Trading and monitor the first few signals carefully to verify everything works as "
      "expected.",
      page);
  next->setWordWrap(true);
  next->setStyleSheet(QStringLiteral("color: %1; %2").arg(t.color("text_secondary"), t.font_css("md")));
  v->addWidget(next);
  v->addStretch(1);
  return page;
}

// Dynamic take profit works in percentages, so it is offered only with "%" selected. Disabling the
// box keeps its tick: going from "%" to "$" and back brings the former choice and its three fields
// back.
void SetupWizard::_apply_enable_rules() {
  const bool sl = _sl_enabled->isChecked();
  _sl_mode->setEnabled(sl);
  _sl_value->setEnabled(sl);
  const bool percent = _tp_mode->currentIndex() == 0;
  _dyn_enabled->setEnabled(percent);
  const bool dyn = percent && _dyn_enabled->isChecked();
  _dyn_threshold->setEnabled(dyn);
  _dyn_step->setEnabled(dyn);
  _dyn_max->setEnabled(dyn);
}

// The one place where _current changes, so the visible page and the navigation texts cannot drift
// apart from it.
void SetupWizard::_show_page(int index) {
  _current = index;
  _pages->setCurrentIndex(index);
  _update_nav();
}

// Pages count from 0 and the label from 1: _current 1 reads "Step 2 of 3". Back is off on the
// first page, and the last page turns Next into Finish.
void SetupWizard::_update_nav() {
  _back->setEnabled(_current > 0);
  set_text(_next, _current == page_count - 1 ? "Finish ✓" : "Next →");
  set_text(_step, QStringLiteral("Step %1 of %2").arg(_current + 1).arg(page_count));
}

// Returns false after telling the user what is wrong, with the store untouched, because every
// check comes before the single write.
bool SetupWizard::_save_trade_page() {
  const bool percent = _tp_mode->currentIndex() == 0;
  const double tp = _tp_value->value();
  // The same rule as in _apply_enable_rules: a tick left on a box disabled by "$" is stored as
  // off, and its numbers are not checked.
  const bool dyn = percent && _dyn_enabled->isChecked();
  const double step = _dyn_step->value();
  const double cap = _dyn_max->value();
  const bool sl = _sl_enabled->isChecked();
  // Returns false itself, so a failed check can show its message and leave in one statement.
  auto refuse = [this](const char* text) {
    message_box(this, QMessageBox::Warning, QStringLiteral("Invalid Setting"), QString::fromUtf8(text));
    return false;
  };
  if (tp <= 0) return refuse("Take Profit value must be greater than 0.");
  if (dyn && step <= 0) return refuse("Dynamic TP step must be greater than 0\nwhen dynamic TP is enabled.");
  if (dyn && cap <= 0) return refuse("Dynamic TP max cap must be greater than 0\nwhen dynamic TP is enabled.");
  // Dynamic mode implies "%", so both numbers are percentages. A base of 70 with a cap of 60 is
  // refused; a cap equal to the base passes.
  if (dyn && cap < tp) return refuse("Dynamic TP max cap cannot be lower\nthan the base TP value.");
  if (sl && _sl_value->value() <= 0)
    return refuse("Stop Loss value must be greater than 0\nwhen Stop Loss is enabled.");

  // Every "today" of the program is read in this zone and no other window
  // corrects it later, so only a zone the time-zone database knows is kept.
  QString zone = _timezone->text().trimmed();
  // A blank field keeps the stored zone, without the database check that typed names go through.
  if (zone.isEmpty()) {
    zone = stored_text(_store, "app_timezone");
  } else if (!QTimeZone::isTimeZoneIdAvailable(zone.toUtf8())) {
    message_box(this, QMessageBox::Warning, QStringLiteral("Invalid Setting"),
                QStringLiteral("Unknown time zone \"%1\".\nEnter a time zone name such as America/New_York "
                               "or Asia/Riyadh.")
                    .arg(zone));
    return false;
  }

  // Numbers of a disabled stop loss or dynamic take profit are stored too, so they are there again
  // when the feature is switched on.
  Json updates = Json::object();
  updates["default_quantity"] = _quantity->value();
  updates["tp_mode"] = percent ? "%" : "$";
  updates["tp_value"] = tp;
  updates["dynamic_tp_enabled"] = dyn;
  updates["dynamic_tp_loss_threshold_pct"] = _dyn_threshold->value();
  updates["dynamic_tp_step_pct"] = step;
  updates["dynamic_tp_max_pct"] = cap;
  updates["sl_enabled"] = sl;
  updates["sl_mode"] = _sl_mode->currentIndex() == 0 ? "%" : "$";
  updates["sl_value"] = _sl_value->value();
  updates["max_open_positions"] = _max_open->value();
  updates["max_daily_trades"] = _max_daily->value();
  updates["app_timezone"] = zone.toStdString();
  std::string error;
  // A failed write is only logged; the method still reports success and the wizard moves on.
  if (!_store.set_many(updates, &error)) MLOG_WARNING(logger(), "Setup wizard could not store trade defaults: {}", error);
  return true;
}

// Stores what the current page stands for, then advances. The broker page always advances, the
// trade page only when its values pass.
void SetupWizard::go_next() {
  if (_current == 0) {
    const char* mode = _mode->currentIndex() == 0 ? "paper" : "live";
    Json updates = Json::object();
    // One choice feeds both mode keys, so the wizard leaves them equal.
    updates["ib_mode"] = mode;
    updates["trading_mode"] = mode;
    updates["ib_port"] = _port->value();
    updates["ib_client_id"] = _client_id->value();
    std::string error;
    if (!_store.set_many(updates, &error))
      MLOG_WARNING(logger(), "Setup wizard could not store the broker connection: {}", error);
    _show_page(1);
  } else if (_current == 1) {
    if (_save_trade_page()) _show_page(2);
  } else {
    // Written before accept() so that the flag is already set when the caller sees the dialog end.
    _store.set("setup_complete", true);
    accept();
  }
}

// The fields keep what the user typed, and settings stored by an earlier Next stay stored.
void SetupWizard::_go_back() {
  if (_current > 0) _show_page(_current - 1);
}

// Tries the system zone id first, then the display name for the current moment, and uses the
// standard-time name when the result is blank or just "utc" or "local". The result can be empty or
// a display name, so callers must not take it for a valid id.
QString SetupWizard::detect_timezone() {
  const QDateTime now = QDateTime::currentDateTime();
  auto standard_name = [&]() -> QString {
    try {
      return QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime, QTimeZone::LongName);
    } catch (...) {
      // No zone name: the caller falls back to the system's own.
      return {};
    }
  };
  try {
    QString name = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    // A zone name the readers of app_timezone know, "UTC" among them, is kept
    // as it is; a display name such as "Coordinated Universal Time" would not read.
    if (!name.trimmed().isEmpty() && QTimeZone::isTimeZoneIdAvailable(name.trimmed().toUtf8())) return name.trimmed();
    // Reached with an empty id, or with one the database does not list; only the empty one is
    // replaced by a display name.
    if (name.isEmpty()) name = QTimeZone::systemTimeZone().displayName(now, QTimeZone::LongName);
    const QString folded = name.trimmed().toLower();
    if (name.trimmed().isEmpty() || folded == "utc" || folded == "local") {
      QString standard = standard_name();
      if (!standard.isEmpty()) return standard;
    }
    return name;
  } catch (...) {
    MLOG_DEBUG(logger(), "Time zone name unreadable: {}", log::current_exception_text());
    return standard_name();
  }
}

// Changes only the text field; the store gets the zone when the trade page is saved.
void SetupWizard::_prefill_timezone_if_empty() {
  // The built-in default before the first finished setup is nobody's choice:
  // the host's zone is the better first offer.
  const QString stored = stored_text(_store, "app_timezone");
  const QString built_in = QString::fromStdString(config::to_str(defaults().at("app_timezone")));
  // A stored zone that differs from the built-in one is kept. One equal to it counts as chosen
  // only after a completed setup, and an empty one never does.
  const bool chosen = !stored.isEmpty() && (stored != built_in || _store.is_setup_complete());
  if (chosen) return;
  const QString detected = detect_timezone();
  // If nothing was detected, the field keeps the stored text.
  if (!detected.isEmpty()) _timezone->setText(detected);
}

}  // namespace morvane::ui
