/*
 * Builds the modal settings window, fills it from the Settings store, and enables or greys
 * dependent controls as the user works. The constructor depends on its order: the tab builders
 * create the widgets, the connections then use those pointers, and _load_values runs last with the
 * handlers in place. Take-profit and stop-loss use one set of widgets for many sets of values, so
 * _load_values first sorts the stored values into one map per session, keyed by scope, and then
 * has _load_current_view show the global regular one. Numbers and flags read from the store go
 * through coercion helpers that fall back or clamp rather than fail. While _busy is set, the
 * window refuses to be dismissed by its close button, Escape or Cancel.
 */
#include "ui/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "common/text_format.h"
#include "foundation/settings.h"
#include "ui/dialogs/strategy_submit_worker.h"
#include "ui/i18n/qt_text.h"

namespace morvane::ui {

// The size is written out, so removing a name without lowering 33 compiles and leaves a null
// pointer at the end, while adding one without raising it does not compile. No premarket_ key,
// feature_ key or selected_strategies is listed, although _load_values reads those too.
const std::array<const char*, 33> RESET_KEYS{
    "default_quantity",        "entry_cap_mode",         "entry_cap_custom_price", "entry_timeout_seconds",
    "tp_enabled",              "tp_mode",                "tp_value",               "dynamic_tp_enabled",
    "dynamic_tp_loss_threshold_pct", "dynamic_tp_step_pct", "dynamic_tp_max_pct",  "sl_enabled",
    "sl_mode",                 "sl_value",               "strategy_settings",      "max_open_positions",
    "max_daily_trades",        "max_signal_age_sec",     "auto_close_0dte",        "auto_close_0dte_minutes",
    "half_day_holidays",       "ib_mode",                "trading_mode",           "ib_port",
    "ib_client_id",            "sound_enabled",          "sound_volume",           "minimize_to_tray",
    "auto_start",              "daily_restart_enabled",  "daily_restart_hour_et",  "daily_restart_minute_et",
    "daily_restart_force_deadline_minutes"};

// Names are kept without a prefix so one list serves both sessions: _load_values puts "premarket_"
// in front to find the stored twin, then files the value under the plain name. No sl_ key belongs
// here, because a pre-market set carries take-profit values and leaves stop loss to the regular
// session.
const std::array<const char*, 7> TP_ONLY_KEYS{"tp_enabled",
                                              "tp_mode",
                                              "tp_value",
                                              "dynamic_tp_enabled",
                                              "dynamic_tp_loss_threshold_pct",
                                              "dynamic_tp_step_pct",
                                              "dynamic_tp_max_pct"};

// The order matters: checkbox i in _strategy_boxes belongs to id i here, and _load_values matches
// them by index alone. The same list fills the scope combo after its global entry, so alpha_1 sits
// at combo index 1.
const std::array<const char*, 7> STRATEGY_IDS{"alpha_1", "alpha_2", "alpha_3", "alpha_4",
                                              "alpha_5", "alpha_6", "alpha_7"};

namespace {

// Shared by the dialog's style sheet, where it replaces %1, and by the half-day text box, which
// that sheet has no rule for.
const QString INPUT_STYLE = QStringLiteral(
    "background: #2a2a2a; border: 1px solid #444; border-radius: 4px; padding: 6px; color: #eee;");

// With wrap off, the text breaks only at its own newlines, so long single-line notes need wrap set
// to true or they widen the page.
QLabel* styled_label(const QString& text, const QString& css, QWidget* parent, bool wrap = false) {
  auto* label = make_label(text, parent);
  label->setStyleSheet(css);
  label->setWordWrap(wrap);
  return label;
}

// Given a parent, the form installs itself as that widget's layout, so the widget must not have
// one already. Without a parent it belongs to nobody until the caller adds it to another layout,
// as the trading and safety tabs do.
QFormLayout* new_form(QWidget* parent = nullptr) {
  auto* form = parent ? new QFormLayout(parent) : new QFormLayout;
  form->setVerticalSpacing(10);
  form->setContentsMargins(16, 16, 16, 16);
  return form;
}

// The range is the key's form-field rule, the same as the setup wizard's.
QSpinBox* int_box(std::string_view key, QWidget* parent) {
  // _as_int_field asks for the same range by the same key, so a value it returns is not altered
  // again by the box. Use one key for both the box and its load.
  const auto range = config::field_range(key);
  auto* box = new QSpinBox(parent);
  box->setRange(range.lo, range.hi);
  return box;
}

// Two decimals is also the stored precision of what is shown: Qt rounds a value on setValue, so
// 3.14159 appears and reads back as 3.14. Values outside lo to hi are pulled to the nearer end.
QDoubleSpinBox* decimal_box(double lo, double hi, QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setRange(lo, hi);
  box->setDecimals(2);
  return box;
}

// A number read the way a decimal text or a JSON number reads; nothing when unreadable.
std::optional<double> read_number(const Json& value) {
  // Booleans are handled before numbers so that a stored true counts as 1 and false as 0 in a
  // numeric field. Null, arrays and objects give nothing, which makes the callers use their
  // fallback.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string t = text::trim(value.get<std::string>());
  std::string_view v = t;
  // std::from_chars does not accept a leading plus sign, so "+5" would be refused without this
  // step.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  double out = 0.0;
  // from_chars ignores the user's locale, so the decimal separator is a point on every machine. It
  // also accepts "inf" and "nan", which is why as_int and as_float test the result themselves.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "12abc" stops at the "a" and gives nothing instead of 12. A
  // number too large for a double, such as "1e999", is reported through ec and gives nothing as
  // well.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// --- coercion -----------------------------------------------------------------

bool SettingsDialog::as_bool(const Json& value, bool fallback) {
  // Accepts real booleans, the usual on/off words in any letter case, and numbers, where anything
  // but zero is true. A string outside the two word lists, such as "2" or "", gives the fallback,
  // although the number 2 would give true. Null, arrays and objects give the fallback too.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string t = text::to_lower(text::trim(value.get<std::string>()));
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "no" || t == "off" || t == "false") return false;
    return fallback;
  }
  if (value.is_number()) return value.get<double>() != 0.0;
  return fallback;
}

// Takes the limits from the key's field rule, the same source int_box uses, so the callers can
// narrow the result to int for a box built from that key.
long long SettingsDialog::_as_int_field(const Json& value, long long fallback, std::string_view key) {
  const auto range = config::field_range(key);
  return as_int(value, fallback, range.lo, range.hi);
}

// Reads a number, cuts its fraction toward zero and limits it to the range. With a range of 0 to
// 5, "7.9" is cut to 7 and returned as 5, while "2.9" gives 2. Unreadable, infinite and NaN input
// use the fallback. The minimum must not exceed the maximum, as std::clamp requires.
long long SettingsDialog::as_int(const Json& value, long long fallback, long long minimum, long long maximum) {
  long long out = fallback;
  if (const auto n = read_number(value); n && std::isfinite(*n)) {
    const double cut = std::trunc(*n);
    // The limits are compared while the value is still a double, because converting a double that
    // does not fit into long long is undefined behaviour. A value such as 1e30 therefore becomes
    // the maximum without being cast.
    if (cut <= static_cast<double>(minimum))
      out = minimum;
    else if (cut >= static_cast<double>(maximum))
      out = maximum;
    else
      out = static_cast<long long>(cut);
  }
  // This clamp is for the fallback, which has not been checked yet; a value read above is already
  // within range.
  return std::clamp(out, minimum, maximum);
}

double SettingsDialog::as_float(const Json& value, double fallback, double minimum, double maximum) {
  double out = fallback;
  // NaN is dropped here because each comparison with it is false, so std::clamp would pass it
  // through. Infinity is let in on purpose of the clamp below, which turns it into the minimum or
  // maximum; as_int differs and uses its fallback for infinity.
  if (const auto n = read_number(value); n && !std::isnan(*n)) out = *n;
  return std::clamp(out, minimum, maximum);
}

// Puts the spin box and its unit in one row widget, which takes over as the box's parent through
// the layout. Pass `unit` when the text has to change later: the TP and SL value rows do, so that
// _apply_dynamic_state can switch them between % and $. The label belongs to the row, so the
// pointer must not be deleted by the caller.
QWidget* SettingsDialog::_with_unit(QWidget* spinbox, const QString& unit_text, bool prefix, QLabel** unit) {
  auto* row = new QWidget;
  row->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  auto* label = make_label(unit_text, row);
  label->setStyleSheet(QStringLiteral("color: #ccc; font-size: 13px;"));
  if (prefix) h->addWidget(label);
  h->addWidget(spinbox);
  if (!prefix) h->addWidget(label);
  h->addStretch(1);
  if (unit) *unit = label;
  return row;
}

// --- frame --------------------------------------------------------------------

SettingsDialog::SettingsDialog(Settings& store, QWidget* parent) : SettingsDialog(store, Options{}, parent) {}

// Every page is built before the connections are made, because those use widgets from several
// tabs, and loading comes last, so most changes it makes already reach the handlers. A new control
// that a handler reads must therefore exist before the first connect.
SettingsDialog::SettingsDialog(Settings& store, Options options, QWidget* parent)
    : QDialog(parent), _store(store), _opt(std::move(options)) {
  set_window_title(this, "Settings");
  setMinimumSize(440, 380);
  resize(720, 600);
  setModal(true);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);

  _tabs = new QTabWidget(this);
  _tabs->setUsesScrollButtons(true);
  _tabs->setElideMode(Qt::ElideRight);
  _tabs->setDocumentMode(true);
  add_tab(_tabs, _scrolled(_build_trading_tab()), "Trading");
  add_tab(_tabs, _scrolled(_build_safety_tab()), "Safety");
  add_tab(_tabs, _scrolled(_build_ib_tab()), "IB Connection");
  add_tab(_tabs, _scrolled(_build_interface_tab()), "Interface");
  add_tab(_tabs, _scrolled(_build_advanced_tab()), "Advanced");
  root->addWidget(_tabs, 1);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: #333; border: none;"));
  root->addWidget(line);

  auto* buttons = new QHBoxLayout;
  _reset_btn = make_push_button("Reset to Defaults", this);
  _reset_btn->setObjectName(QStringLiteral("SettingsReset"));
  _cancel_btn = make_push_button("Cancel", this);
  _cancel_btn->setObjectName(QStringLiteral("SettingsCancel"));
  _save_btn = make_push_button("Save", this);
  _save_btn->setObjectName(QStringLiteral("SettingsSave"));
  // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in a number field
  // could press one of them. With this off, saving or resetting takes a deliberate click.
  for (auto* b : {_reset_btn, _cancel_btn, _save_btn}) b->setAutoDefault(false);
  buttons->addWidget(_reset_btn);
  buttons->addStretch(1);
  buttons->addWidget(_cancel_btn);
  buttons->addWidget(_save_btn);
  root->addLayout(buttons);

  connect(_reset_btn, &QPushButton::clicked, this, &SettingsDialog::_reset_defaults);
  connect(_cancel_btn, &QPushButton::clicked, this, &SettingsDialog::reject);
  connect(_save_btn, &QPushButton::clicked, this, &SettingsDialog::save);

  // Enable dependencies, each reacting at once to its control.
  connect(_cap_mode, &QComboBox::currentIndexChanged, this, [this] {
    // Compares the item's data, not its label, so the label can be reworded or translated freely.
    _cap_price->setEnabled(_cap_mode->currentData().toString() == QStringLiteral("custom"));
  });
  connect(_restart, &QCheckBox::toggled, this, [this] { _apply_restart_enabled(); });
  // One handler recomputes the whole enabled state from the current controls, so it does not
  // matter which control changed or in what order signals arrive.
  for (QCheckBox* box : {_tp_enabled, _dyn_enabled, _sl_enabled, _auto_close, _sound})
    connect(box, &QCheckBox::toggled, this, [this] { _apply_dynamic_state(); });
  for (QComboBox* combo : {_tp_mode, _sl_mode})
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { _apply_dynamic_state(); });
  // These four change which set of values the editor shows or uses, so _load_values has to silence
  // the first three while it resets them.
  connect(_scope_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::_on_tp_sl_strategy_changed);
  connect(_session_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::_on_tp_sl_session_changed);
  connect(_premarket_switch, &QCheckBox::toggled, this, &SettingsDialog::_on_premarket_master_toggled);
  connect(_use_custom, &QCheckBox::toggled, this, &SettingsDialog::_on_use_custom_toggled);

  _apply_styles();
  _load_values();
}

SettingsDialog::~SettingsDialog() {
  // A submission still running is waited for: its thread must not outlive us.
  if (_strategy_worker) {
    // Disconnecting first means that nothing the worker emits while finishing can call into a
    // dialog that is being destroyed. The wait then blocks this thread until the worker ends, so
    // destruction can take as long as the submission does.
    _strategy_worker->disconnect(this);
    _strategy_worker->wait();
  }
}

// The rules find widgets by object name: the three buttons are named in the constructor,
// SettingsPage in _scrolled and RestartGroup in _build_interface_tab. Renaming one of them there
// silently drops its style. INPUT_STYLE is inserted at %1, so a further percent sign followed by a
// digit in this text would be taken as another placeholder.
void SettingsDialog::_apply_styles() {
  setStyleSheet(
      QStringLiteral(
          "QTabWidget::pane { border: 1px solid #444; border-radius: 4px; }"
          "QTabBar::tab { background: #2a2a2a; color: #ccc; padding: 8px 14px; border: 1px solid #444;"
          " margin-right: 2px; }"
          "QTabBar::tab:selected { background: #3a3a3a; color: white; }"
          "QSpinBox, QDoubleSpinBox, QComboBox { %1 }"
          // Borrowed and switched-off values must read as greyed.
          "QSpinBox:disabled, QDoubleSpinBox:disabled, QComboBox:disabled { color: #777; background: #232323; }"
          "QGroupBox { color: #aaa; border: 1px solid #444; border-radius: 4px; margin-top: 8px;"
          " padding-top: 14px; }"
          "QGroupBox#RestartGroup { margin-top: 12px; }"
          "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 4px; color: #aaa; }"
          "QPushButton#SettingsReset { color: #f08030; background: #2a2a2a; border: 1px solid #555;"
          " border-radius: 4px; padding: 8px 16px; }"
          "QPushButton#SettingsReset:hover { background: #3a3a3a; }"
          "QPushButton#SettingsCancel { background: #3a3a3a; color: #ccc; border: 1px solid #555;"
          " border-radius: 4px; padding: 8px 20px; }"
          "QPushButton#SettingsCancel:hover { background: #4a4a4a; }"
          "QPushButton#SettingsSave { background: #2563a8; color: white; font-weight: bold; border: none;"
          " border-radius: 4px; padding: 8px 28px; }"
          "QPushButton#SettingsSave:hover { background: #3078c2; }"
          "QScrollArea, QScrollArea > QWidget > QWidget#SettingsPage { background: transparent; }"
          "QLabel, QCheckBox { background: transparent; }")
          .arg(INPUT_STYLE));
}

// Wraps a page so that a small window scrolls instead of squeezing its fields. The scroll area
// takes ownership of the page, which is why the tab builders can create it without a parent.
QWidget* SettingsDialog::_scrolled(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  // The style sheet matches this name as the child of the scroll area's viewport, so it must be
  // set on the page itself.
  content->setObjectName(QStringLiteral("SettingsPage"));
  content->setAutoFillBackground(false);
  scroll->setWidget(content);
  return scroll;
}

QWidget* SettingsDialog::_build_trading_tab() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  // The margins are zero because new_form adds 16 pixels around its own rows, and the TP/SL editor
  // sets its own as well.
  v->setContentsMargins(0, 0, 0, 0);
  auto* form = new_form();
  v->addLayout(form);

  _quantity = int_box("default_quantity", page);
  add_row(form, "Contracts per signal:", _quantity);

  _cap_mode = new QComboBox(page);
  add_item(_cap_mode, "Use signal's suggested price", QStringLiteral("signal"));
  add_item(_cap_mode, "Use my custom cap for every signal", QStringLiteral("custom"));
  add_row(form, "Entry cap source:", _cap_mode);

  // The lower end is above zero, so the box cannot express "no cap"; _load_values relies on this
  // when it replaces a stored zero by a default.
  _cap_price = decimal_box(0.05, 999.99, page);
  _cap_price->setSingleStep(0.05);
  add_row(form, "   Custom cap price:", _with_unit(_cap_price, QStringLiteral("$"), true));

  _entry_timeout = int_box("entry_timeout_seconds", page);
  _entry_timeout->setSingleStep(30);
  add_row(form, "Fill timeout (server signals):", _with_unit(_entry_timeout, QStringLiteral("seconds")));

  auto* strategies = make_group_box("Strategy Selection", page);
  auto* sv = new QVBoxLayout(strategies);
  for (const char* id : STRATEGY_IDS) {
    auto* box = make_check_box(QString::fromUtf8(id), strategies);
    box->setStyleSheet(QStringLiteral("color: #eee; font-size: 12px; padding: 2px;"));
    // Boxes are appended in the order of STRATEGY_IDS, which is the only link between a box and
    // its id when the stored selection is loaded.
    _strategy_boxes.push_back(box);
    sv->addWidget(box);
  }
  form->addRow(strategies);

  v->addWidget(_build_tp_sl_editor(page));
  v->addStretch(1);
  return page;
}

// Creates a single set of TP and SL controls for all scopes and both sessions. Changing the scope
// or session combo does not create widgets; the values come from _strategy_tp_sl_data and
// _premarket_tp_data, so a control here shows only the view named by _current_session and
// _current_tp_sl_strategy.
QWidget* SettingsDialog::_build_tp_sl_editor(QWidget* parent) {
  auto* editor = new QWidget(parent);
  auto* v = new QVBoxLayout(editor);
  v->setContentsMargins(16, 0, 16, 16);
  v->setSpacing(10);
  const QString small = QStringLiteral("color: #ccc; font-size: 12px;");

  auto* scope_row = new QHBoxLayout;
  scope_row->addWidget(styled_label(QStringLiteral("TP / SL settings for:"), small, editor));
  _scope_combo = new QComboBox(editor);
  // The global entry must stay first, since _load_values selects index 0 and then records
  // GLOBAL_SCOPE as the current scope without reading the combo.
  add_item(_scope_combo, "Global (Default)", QString::fromUtf8(GLOBAL_SCOPE));
  for (const char* id : STRATEGY_IDS) add_item(_scope_combo, QString::fromUtf8(id), QString::fromUtf8(id));
  scope_row->addWidget(_scope_combo);
  scope_row->addStretch(1);
  v->addLayout(scope_row);

  auto* session_row = new QHBoxLayout;
  session_row->addWidget(styled_label(QStringLiteral("Session:"), small, editor));
  _session_combo = new QComboBox(editor);
  // Regular must stay first for the same reason: loading selects index 0 and records "regular" as
  // the current session.
  add_item(_session_combo, "Regular (9:30 ET onwards)", QStringLiteral("regular"));
  add_item(_session_combo, "Pre-market (before 9:30 ET)", QStringLiteral("premarket"));
  session_row->addWidget(_session_combo);
  session_row->addStretch(1);
  v->addLayout(session_row);

  const QString amber = QStringLiteral("color: #e8a030; font-size: 12px;");
  _premarket_switch = make_check_box("Use different TP settings pre-market (signals before 9:30 ET)", editor);
  _premarket_switch->setStyleSheet(amber);
  v->addWidget(_premarket_switch);
  _premarket_note = styled_label(QStringLiteral("Pre-market TP applies to signals that ARRIVE before 9:30 ET and stays "
                                                "with those trades for their whole life. Stop Loss always uses the "
                                                "regular-session settings."),
                                 QStringLiteral("color: #888; font-size: 11px;"), editor, true);
  v->addWidget(_premarket_note);
  _use_custom = make_check_box("Use custom TP/SL settings for this strategy", editor);
  _use_custom->setStyleSheet(amber);
  v->addWidget(_use_custom);

  // The percent item must come first. _apply_dynamic_state treats index 0 as percent mode when it
  // picks the unit text and decides whether dynamic TP can be used, without looking at the item's
  // data.
  auto mode_combo = [](QWidget* p) {
    auto* combo = new QComboBox(p);
    add_item(combo, "% of entry price", QStringLiteral("%"));
    add_item(combo, "$ fixed amount", QStringLiteral("$"));
    return combo;
  };

  auto* tp = make_group_box("Take Profit", editor);
  auto* tf = new_form(tp);
  _tp_enabled = make_check_box("Enabled", tp);
  tf->addRow(_tp_enabled);
  _tp_mode = mode_combo(tp);
  add_row(tf, "Mode:", _tp_mode);
  _tp_value = decimal_box(0.01, 9999.00, tp);
  // The starting unit is only a placeholder; the saved pointer lets _apply_dynamic_state replace
  // it when the mode changes.
  add_row(tf, "Value:", _with_unit(_tp_value, QStringLiteral("%"), false, &_tp_unit));
  _dyn_enabled = make_check_box("Enable dynamic TP for new future trades only", tp);
  tf->addRow(_dyn_enabled);
  // The three dynamic fields are always percentages, so their units are fixed and no label pointer
  // is kept. Following the formula shown below, a base of 5, a step of 5 and three losers on the
  // same side give 5 + 3 × 5 = 20, while twelve losers give 65, which a cap of 60 cuts to 60.
  _dyn_threshold = decimal_box(0.0, 1000.0, tp);
  add_row(tf, "Count loser at or below:", _with_unit(_dyn_threshold, QStringLiteral("%")));
  _dyn_step = decimal_box(0.0, 1000.0, tp);
  add_row(tf, "TP increase per loser:", _with_unit(_dyn_step, QStringLiteral("%")));
  _dyn_max = decimal_box(0.0, 1000.0, tp);
  add_row(tf, "Max TP cap:", _with_unit(_dyn_max, QStringLiteral("%")));
  tf->addRow(styled_label(QStringLiteral("Applies only to new trades when TP mode is %.\nFormula: base TP + (same-side "
                                         "losing open positions × step), capped at max.\nOpposite side is ignored. "
                                         "Existing trades are not changed."),
                          QStringLiteral("color: #888; font-size: 11px;"), tp));
  v->addWidget(tp);

  auto* sl = make_group_box("Stop Loss", editor);
  auto* sf = new_form(sl);
  _sl_enabled = make_check_box("Enabled", sl);
  sf->addRow(_sl_enabled);
  _sl_mode = mode_combo(sl);
  add_row(sf, "Mode:", _sl_mode);
  _sl_value = decimal_box(0.01, 9999.00, sl);
  add_row(sf, "Value:", _with_unit(_sl_value, QStringLiteral("%"), false, &_sl_unit));
  v->addWidget(sl);
  return editor;
}

QWidget* SettingsDialog::_build_safety_tab() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 16);
  v->setSpacing(12);
  auto* form = new_form();
  v->addLayout(form);
  _max_open = int_box("max_open_positions", page);
  add_row(form, "Max open positions:", _max_open);
  _max_daily = int_box("max_daily_trades", page);
  add_row(form, "Max daily trades:", _max_daily);
  _max_age = int_box("max_signal_age_sec", page);
  add_row(form, "Max signal age:", _with_unit(_max_age, QStringLiteral("sec")));
  _auto_close = make_check_box("Auto-close 0DTE positions before expiry", page);
  form->addRow(_auto_close);
  _auto_close_minutes = int_box("auto_close_0dte_minutes", page);
  add_row(form, "0DTE close timing:", _with_unit(_auto_close_minutes, QStringLiteral("min before close")));

  auto* calendar = make_group_box("Market Calendar", page);
  auto* cf = new_form(calendar);
  const QString value_css = QStringLiteral("color: #ddd;");
  add_row(cf, "Exchange timezone:", styled_label(QStringLiteral("America/New_York"), value_css, calendar));
  add_row(cf, "Normal 0DTE close:", styled_label(QStringLiteral("4:00 PM ET"), value_css, calendar));
  add_row(cf, "Half-day 0DTE close:", styled_label(QStringLiteral("1:00 PM ET"), value_css, calendar));
  _half_day = new QPlainTextEdit(calendar);
  _half_day->setPlaceholderText(i18n::step(QStringLiteral("One ET date per line, e.g.\n2026-11-27\n2026-12-24")));
  _half_day->setMinimumHeight(110);
  // The dialog's sheet styles spin boxes and combos but not text edits, so this one needs the
  // input style directly.
  _half_day->setStyleSheet(INPUT_STYLE);
  add_row(cf, "Half-day holiday dates:", _half_day);
  auto* reset_row = new QHBoxLayout;
  _half_day_reset = make_push_button("Reset 2026 defaults", calendar);
  // This button is also in the dialog, so it needs the same protection from Enter as the buttons
  // in the bottom row.
  _half_day_reset->setAutoDefault(false);
  reset_row->addWidget(_half_day_reset);
  reset_row->addStretch(1);
  cf->addRow(reset_row);
  cf->addRow(styled_label(QStringLiteral("These dates are evaluated in ET only. The client app does not use the "
                                         "user's local timezone for 0DTE expiry timing."),
                          QStringLiteral("color: #888; font-size: 11px;"), calendar, true));
  connect(_half_day_reset, &QPushButton::clicked, this, &SettingsDialog::_reset_half_day_defaults);
  // A row of its own gives the group box side margins of 16 pixels, lining it up with the form
  // above, because the page layout has none at the sides.
  auto* calendar_row = new QHBoxLayout;
  calendar_row->setContentsMargins(16, 0, 16, 0);
  calendar_row->addWidget(calendar);
  v->addLayout(calendar_row);

  auto* warning = styled_label(QStringLiteral("⚠ These safety limits protect you from excessive losses.\nChange with "
                                              "caution."),
                               QStringLiteral("color: #f0a030; font-size: 11px;"), page);
  warning->setContentsMargins(16, 0, 16, 0);
  v->addWidget(warning);
  v->addStretch(1);
  return page;
}

QWidget* SettingsDialog::_build_ib_tab() {
  auto* page = new QWidget;
  auto* form = new_form(page);
  _mode = new QComboBox(page);
  // Paper must stay at index 0 and live at index 1, because _load_values sets the mode by index
  // rather than by the data stored with each item.
  add_item(_mode, "Paper Trading", QStringLiteral("paper"));
  add_item(_mode, "Live Trading", QStringLiteral("live"));
  add_row(form, "Trading Mode:", _mode);
  _port = int_box("ib_port", page);
  // Qt shows this text in place of the number when the box stands at its minimum, so it marks port
  // 0 as long as the range for ib_port starts at 0. The value read from the box remains the
  // number.
  _port->setSpecialValueText(i18n::step(QStringLiteral("Auto-detect")));
  add_row(form, "Port (0 = auto):", _port);
  _client_id = int_box("ib_client_id", page);
  add_row(form, "Client ID:", _client_id);
  form->addRow(styled_label(QStringLiteral("⚠ LIVE mode will trade real money.\nThe app enforces paper/live mismatch "
                                           "detection\nacross app setting, IB account type, and port."),
                            QStringLiteral("color: #ff6b6b; font-size: 11px;"), page));
  return page;
}

QWidget* SettingsDialog::_build_interface_tab() {
  auto* page = new QWidget;
  auto* form = new_form(page);
  _sound = make_check_box("Enable sound alerts", page);
  form->addRow(_sound);
  _volume = int_box("sound_volume", page);
  add_row(form, "Volume:", _with_unit(_volume, QStringLiteral("%")));
  _tray = make_check_box("Minimize to system tray", page);
  form->addRow(_tray);
  _auto_start = make_check_box("Start with Windows", page);
  form->addRow(_auto_start);

  _restart_group = make_group_box("Daily Post-Session Restart", page);
  _restart_group->setObjectName(QStringLiteral("RestartGroup"));
  auto* rf = new_form(_restart_group);
  rf->setVerticalSpacing(8);
  _restart = make_check_box("Enable daily auto-restart", _restart_group);
  _restart->setToolTip(QStringLiteral(
      "Restart the app automatically after market hours for a clean process.\n"
      "Runs on an independent watchdog thread that CANNOT be blocked.\n"
      "Soft restart waits for positions to close.\n"
      "Hard deadline forces restart regardless — recovery reconciles on startup."));
  rf->addRow(_restart);
  // Hour and minute are separate boxes in one form row, so each keeps the range of its own key.
  // The loaded defaults 18 and 0 read as "18 h : 0 m".
  auto* time_row = new QHBoxLayout;
  time_row->setContentsMargins(0, 0, 0, 0);
  time_row->setSpacing(6);
  _restart_hour = int_box("daily_restart_hour_et", _restart_group);
  _restart_hour->setToolTip(QStringLiteral("Hour in Eastern Time (0–23)"));
  _restart_minute = int_box("daily_restart_minute_et", _restart_group);
  _restart_minute->setToolTip(QStringLiteral("Minute (0–59)"));
  const QString unit_css = QStringLiteral("color: #ccc; font-size: 13px;");
  time_row->addWidget(_restart_hour);
  time_row->addWidget(styled_label(QStringLiteral("h"), unit_css, _restart_group));
  time_row->addWidget(styled_label(QStringLiteral(":"), unit_css, _restart_group));
  time_row->addWidget(_restart_minute);
  time_row->addWidget(styled_label(QStringLiteral("m"), unit_css, _restart_group));
  time_row->addStretch(1);
  add_row(rf, "Restart at (ET):", time_row);
  // The minutes count from the restart time above, not from midnight: by the tooltip's rule, 18:00
  // with a deadline of 120 puts the forced restart at 20:00 ET.
  _restart_deadline = int_box("daily_restart_force_deadline_minutes", _restart_group);
  set_suffix(_restart_deadline, QStringLiteral(" min"));
  _restart_deadline->setToolTip(QStringLiteral(
      "Hard deadline: force restart this many minutes after the soft\nrestart window opens, even if open positions "
      "still exist.\nThis ensures the restart ALWAYS happens. Default: 120 min."));
  add_row(rf, "Force deadline:", _restart_deadline);
  rf->addRow(styled_label(QStringLiteral("App exits with code 42 (watchdog restarts it immediately).\nSoft restart "
                                         "waits for positions to close. Hard deadline\nforces restart regardless — "
                                         "recovery reconciles on startup."),
                          QStringLiteral("color: #888; font-size: 11px;"), _restart_group));
  form->addRow(_restart_group);
  return page;
}

QWidget* SettingsDialog::_build_advanced_tab() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(10);
  v->addWidget(styled_label(QStringLiteral("Advanced Features"),
                            QStringLiteral("color: #e6e9ef; font-size: 15px; font-weight: 700;"), page));
  v->addWidget(styled_label(QStringLiteral("Opt-in features that add extra panels and actions. Leave them off unless "
                                           "you specifically want the functionality — the default experience is the "
                                           "automated signal pipeline plus emergency controls."),
                            QStringLiteral("color: #9aa3b4; font-size: 12px;"), page, true));
  struct Feature {
    const char* label;
    const char* tip;
  };
  // Row i here must match entry i of FEATURE_KEYS and FEATURE_DEFAULTS. _load_values loops over
  // the boxes made from this list and indexes both arrays without a bounds check, so a feature has
  // to be added to all three at the same position.
  const Feature features[] = {
      {"Emergency banner (always-visible safety strip for failed exits)",
       "When a 0DTE auto-close fails or a position loses protection, a red banner appears at the top of the window "
       "with a one-click market-close button. Recommended: leave this on."},
      {"Manual Trade panel (Tools → Manual Trade…)",
       "Lets you build a one-off trade and submit it through the same validation and queue as a bot signal. Useful "
       "for hedges or trades the bot missed."},
      {"Live IB Orders panel (Tools → Live IB Orders…)",
       "Read-only view of every order currently open at Interactive Brokers. Refreshes every 3 seconds. Lets you "
       "verify orders without opening TWS."},
      {"Test Signal panel (Tools → Send Test Signal…) — paper mode only",
       "Fires a synthetic SPXW signal through the full pipeline to verify that your client is wired correctly. "
       "Refuses to run in live mode."},
      {"Per-position TP / SL edit buttons",
       "Adds small TP and SL buttons to each open position row so you can change the take-profit or stop-loss price "
       "on a live monitored trade. Uses safe OCA mutation with confirm-before-cancel."},
  };
  for (const Feature& f : features) {
    auto* box = make_check_box(QString::fromUtf8(f.label), page);
    box->setToolTip(QString::fromUtf8(f.tip));
    _features.push_back(box);
    v->addWidget(box);
  }
  v->addSpacing(8);
  auto* note = styled_label(QStringLiteral("Note: enabling Manual Trade or Test Signal will automatically add the "
                                           "corresponding strategy id (“manual” / “test_signal”) to your selected "
                                           "strategies so the signal validator accepts locally-built trades."),
                            QStringLiteral("color: #8b97a6; font-size: 11px; font-style: italic;"), page, true);
  v->addWidget(note);
  v->addStretch(1);
  return page;
}

// --- loading ------------------------------------------------------------------

namespace {
// The store keys for the checkboxes of the Advanced tab, matched to them by position.
const char* const FEATURE_KEYS[] = {"feature_emergency_banner", "feature_manual_trade", "feature_live_orders",
                                    "feature_test_signal", "feature_tp_sl_editor"};
// Used when a key is absent or unreadable. Only the first feature, the emergency banner, starts
// switched on; the others are opt-in.
const bool FEATURE_DEFAULTS[] = {true, false, false, false, false};
}  // namespace

// Replaces what the dialog holds with the stored state: both value maps are rebuilt, the editor
// returns to the global regular view, and the controls are set with a fallback for each missing
// value. Changes made in the dialog but not yet stored are lost by calling this.
void SettingsDialog::_load_values() {
  const Settings& s = _store;
  _quantity->setValue(static_cast<int>(_as_int_field(s.get("default_quantity"), 1, "default_quantity")));

  const QString cap_mode = QString::fromStdString(text::py_str(s.get("entry_cap_mode", "signal")));
  // An unknown mode is not found and leaves the selection as it was, which on the first load is
  // the first item, the signal's price.
  if (const int i = _cap_mode->findData(cap_mode); i >= 0) _cap_mode->setCurrentIndex(i);
  const Json stored_price = s.get("entry_cap_custom_price", nullptr);
  // A stored zero counts as not set, like a missing or unreadable price, and shows 3.00. Without
  // that test the box would lift zero to its minimum and show 0.05 as if it had been chosen. A
  // negative price is still pulled up to 0.05.
  double price = 3.0;
  if (const auto n = read_number(stored_price); n && std::isfinite(*n) && *n != 0.0) price = *n;
  _cap_price->setValue(price);
  _entry_timeout->setValue(static_cast<int>(_as_int_field(s.get("entry_timeout_seconds"), 180, "entry_timeout_seconds")));

  // Scope maps, then the first view.
  Json global = Json::object();
  // The global values come from flat keys in the store, and each is coerced here with the same
  // limits as its box, so the map holds complete and usable values even when the store is empty.
  global["tp_enabled"] = as_bool(s.get("tp_enabled"), true);
  global["tp_mode"] = config::to_mode(s.get("tp_mode"));
  global["tp_value"] = as_float(s.get("tp_value"), 5.0, 0.01, 9999.0);
  global["dynamic_tp_enabled"] = as_bool(s.get("dynamic_tp_enabled"), false);
  global["dynamic_tp_loss_threshold_pct"] = as_float(s.get("dynamic_tp_loss_threshold_pct"), 1.0, 0.0, 1000.0);
  global["dynamic_tp_step_pct"] = as_float(s.get("dynamic_tp_step_pct"), 5.0, 0.0, 1000.0);
  global["dynamic_tp_max_pct"] = as_float(s.get("dynamic_tp_max_pct"), 60.0, 0.0, 1000.0);
  global["sl_enabled"] = as_bool(s.get("sl_enabled"), false);
  global["sl_mode"] = config::to_mode(s.get("sl_mode"));
  global["sl_value"] = as_float(s.get("sl_value"), 100.0, 0.01, 9999.0);
  _strategy_tp_sl_data = Json::object();
  _strategy_tp_sl_data[GLOBAL_SCOPE] = global;
  // Strategy entries are taken over whole and uncoerced, including keys this editor does not show.
  // Entries that are not objects are skipped, and so is one named like the global scope, which
  // would otherwise replace the map just built from the flat keys.
  const Json stored = s.get("strategy_settings");
  if (stored.is_object())
    for (const auto& [id, entry] : stored.items())
      if (entry.is_object() && id != GLOBAL_SCOPE) _strategy_tp_sl_data[id] = entry;

  // The pre-market twin of the global map, with the same fallbacks and limits but without
  // stop-loss keys.
  Json pm = Json::object();
  pm["tp_enabled"] = as_bool(s.get("premarket_tp_enabled"), true);
  pm["tp_mode"] = config::to_mode(s.get("premarket_tp_mode"));
  pm["tp_value"] = as_float(s.get("premarket_tp_value"), 5.0, 0.01, 9999.0);
  pm["dynamic_tp_enabled"] = as_bool(s.get("premarket_dynamic_tp_enabled"), false);
  pm["dynamic_tp_loss_threshold_pct"] = as_float(s.get("premarket_dynamic_tp_loss_threshold_pct"), 1.0, 0.0, 1000.0);
  pm["dynamic_tp_step_pct"] = as_float(s.get("premarket_dynamic_tp_step_pct"), 5.0, 0.0, 1000.0);
  pm["dynamic_tp_max_pct"] = as_float(s.get("premarket_dynamic_tp_max_pct"), 60.0, 0.0, 1000.0);
  _premarket_tp_data = Json::object();
  _premarket_tp_data[GLOBAL_SCOPE] = pm;
  if (stored.is_object()) {
    for (const auto& [raw_id, entry] : stored.items()) {
      if (!entry.is_object()) continue;
      const std::string id = text::trim(raw_id);
      // An id that is blank after trimming cannot name a strategy, and the global name is reserved
      // for the set stored above.
      if (id.empty() || id == GLOBAL_SCOPE) continue;
      // A strategy gets a pre-market set if its flag is on or if it has at least one pre-market TP
      // value. An entry with only a plain "tp_value" gets none, so merely having regular settings
      // does not create one.
      bool has_tp_key = false;
      for (const char* k : TP_ONLY_KEYS) has_tp_key = has_tp_key || entry.contains(std::string("premarket_") + k);
      const bool flag = as_bool(entry.value("premarket_use_custom", Json(false)), false);
      if (!flag && !has_tp_key) continue;
      Json set = Json::object();
      // The flag is kept apart from the values, so switching custom settings off does not discard
      // them: {"premarket_use_custom": false, "premarket_tp_value": 8} becomes {"use_custom":
      // false, "tp_value": 8}. Keys missing from the entry stay missing and are not filled with
      // defaults here.
      set["use_custom"] = flag;
      for (const char* k : TP_ONLY_KEYS)
        if (const std::string twin = std::string("premarket_") + k; entry.contains(twin)) set[k] = entry[twin];
      _premarket_tp_data[id] = set;
    }
  }

  _premarket_seeded_session = false;
  {
    // The handlers of these controls must not run yet, because _current_session and
    // _current_tp_sl_strategy still describe the earlier view. With signals blocked, the three can
    // be reset together and the view is loaded once below.
    const QSignalBlocker b1(_premarket_switch), b2(_session_combo), b3(_scope_combo);
    _premarket_switch->setChecked(as_bool(s.get("premarket_settings_enabled"), false));
    _session_combo->setCurrentIndex(0);
    _scope_combo->setCurrentIndex(0);
  }
  // The blocked handlers could not record the new selection, so both names are set by hand to
  // match index 0 of each combo before the view is loaded.
  _current_session = "regular";
  _current_tp_sl_strategy = GLOBAL_SCOPE;
  _load_current_view();

  _max_open->setValue(static_cast<int>(_as_int_field(s.get("max_open_positions"), 20, "max_open_positions")));
  _max_daily->setValue(static_cast<int>(_as_int_field(s.get("max_daily_trades"), 100, "max_daily_trades")));
  _max_age->setValue(static_cast<int>(_as_int_field(s.get("max_signal_age_sec"), 120, "max_signal_age_sec")));
  _auto_close->setChecked(as_bool(s.get("auto_close_0dte"), true));
  _auto_close_minutes->setValue(static_cast<int>(_as_int_field(s.get("auto_close_0dte_minutes"), 15, "auto_close_0dte_minutes")));

  // Null means that nothing was ever stored and brings in the default dates. A stored empty list
  // is not null, so a user who cleared the dates does not get the defaults back.
  const Json half_days = s.get("half_day_holidays", nullptr);
  _half_day->setPlainText(half_days.is_null() ? normalize_half_day_dates(Json(_default_half_day_holidays()))
                                              : normalize_half_day_dates(half_days));

  const std::string ib_mode = text::to_lower(text::py_str(s.get("ib_mode")));
  _mode->setCurrentIndex(ib_mode == "paper" ? 0 : 1);
  _port->setValue(static_cast<int>(_as_int_field(s.get("ib_port"), 0, "ib_port")));
  _client_id->setValue(static_cast<int>(_as_int_field(s.get("ib_client_id"), 10, "ib_client_id")));

  _sound->setChecked(as_bool(s.get("sound_enabled"), true));
  _volume->setValue(static_cast<int>(_as_int_field(s.get("sound_volume"), 95, "sound_volume")));
  _tray->setChecked(as_bool(s.get("minimize_to_tray"), true));
  _auto_start->setChecked(as_bool(s.get("auto_start"), false));
  _restart->setChecked(as_bool(s.get("daily_restart_enabled"), true));
  _restart_hour->setValue(static_cast<int>(_as_int_field(s.get("daily_restart_hour_et"), 18, "daily_restart_hour_et")));
  _restart_minute->setValue(static_cast<int>(_as_int_field(s.get("daily_restart_minute_et"), 0, "daily_restart_minute_et")));
  _restart_deadline->setValue(
      static_cast<int>(_as_int_field(s.get("daily_restart_force_deadline_minutes"), 120, "daily_restart_force_deadline_minutes")));
  // Called directly because a checkbox emits toggled only when its state changes; if the stored
  // value equals the current one, the handler does not run and the time boxes could keep a wrong
  // enabled state.
  _apply_restart_enabled();

  for (std::size_t i = 0; i < _features.size(); ++i)
    _features[i]->setChecked(as_bool(s.get(FEATURE_KEYS[i]), FEATURE_DEFAULTS[i]));

  // Ids are trimmed and collected in a set, so duplicates and blanks have no effect. An id without
  // a checkbox, such as "manual", is ignored for display, and a value that is not a list leaves
  // every box unchecked.
  std::set<std::string> chosen;
  if (const Json list = s.get("selected_strategies"); list.is_array())
    for (const Json& e : list)
      if (e.is_string())
        if (std::string id = text::trim(e.get<std::string>()); !id.empty()) chosen.insert(id);
  for (std::size_t i = 0; i < _strategy_boxes.size(); ++i)
    _strategy_boxes[i]->setChecked(chosen.count(STRATEGY_IDS[i]) != 0);

  // Repeats the rule from the constructor's handler, which stays silent when the loaded mode is
  // the one already selected, as with "signal" on the first load.
  _cap_price->setEnabled(_cap_mode->currentData().toString() == QStringLiteral("custom"));
  _apply_dynamic_state();
}

// Only greys the fields; their numbers stay, so switching the restart off and on again brings back
// the same time.
void SettingsDialog::_apply_restart_enabled() {
  const bool on = _restart->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(_restart_hour), static_cast<QWidget*>(_restart_minute),
                     static_cast<QWidget*>(_restart_deadline)})
    w->setEnabled(on);
}

// Recomputes every dependent control from the current state and changes no values, so it can be
// called at any time and repeatedly. It covers the safety and interface tabs as well as the TP/SL
// editor.
void SettingsDialog::_apply_dynamic_state() {
  _auto_close_minutes->setEnabled(_auto_close->isChecked());
  _volume->setEnabled(_sound->isChecked());

  const bool tp_on = _tp_enabled->isChecked();
  _tp_mode->setEnabled(tp_on);
  _tp_value->setEnabled(tp_on);
  // Dynamic TP adds percentage points, so it needs TP switched on and percent mode. In $ mode its
  // checkbox is greyed, and the three fields below follow even when that checkbox is still ticked.
  const bool dyn_allowed = tp_on && _tp_mode->currentIndex() == 0;
  _dyn_enabled->setEnabled(dyn_allowed);
  const bool dyn_fields = dyn_allowed && _dyn_enabled->isChecked();
  for (QDoubleSpinBox* box : {_dyn_threshold, _dyn_step, _dyn_max}) box->setEnabled(dyn_fields);
  const bool sl_on = _sl_enabled->isChecked();
  _sl_mode->setEnabled(sl_on);
  _sl_value->setEnabled(sl_on);
  set_text(_tp_unit, _tp_mode->currentIndex() == 0 ? QStringLiteral("%") : QStringLiteral("$"));
  set_text(_sl_unit, _sl_mode->currentIndex() == 0 ? QStringLiteral("%") : QStringLiteral("$"));

  // Must stay last: whatever it decides for the current scope and session has to override the
  // enabling done above, which looks only at the checkboxes and modes.
  _apply_view_enabled_state();
}

// --- closing --------------------------------------------------------------------

void SettingsDialog::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open when its frame button is pressed during busy work.
  if (_busy) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
  // The key is accepted rather than ignored, because an ignored key event would be passed on to
  // the parent widget.
  if (_busy && event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SettingsDialog::reject() {
  // The Cancel button is connected to this method, and QDialog also comes here for Escape and for
  // closing a visible window, so this test backs up the two handlers above.
  if (_busy) return;
  QDialog::reject();
}

}  // namespace morvane::ui
