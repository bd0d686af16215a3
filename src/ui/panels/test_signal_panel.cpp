/*
 * Builds a form with a direction and a reference price, and turns a press of the send button into
 * one queued test signal. The constructor makes the widgets first, then reads the feature flag and
 * the two mode settings, and either enables the button or disables it and shows why. A press runs
 * _on_send, which checks for a queue, builds the signal from the form, submits it, reports the
 * result in the status line and emits signal_submitted. The queue arrives separately through
 * set_queue, so it has to be set before a press can succeed.
 */
#include "ui/panels/test_signal_panel.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"
#include "engine/test_signal.h"
#include "foundation/settings_api.h"
#include "ui/i18n/qt_text.h"
#include "ui/panels/panel_card.h"
#include "ui/theme/theme.h"
#include "ui/widgets/toast.h"

namespace morvane::ui {

namespace {

// A function-local static, so the logger is created at the first message and not during static
// initialisation.
log::Logger& logger() {
  static log::Logger lg = log::get("ui.test_signal");
  return lg;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The three accepted variants are also theme token names, so they go straight to the palette. Any
// other variant, including the empty one of the idle status line, gets the normal text colour.
QString status_color(const QString& variant) {
  if (variant == "success" || variant == "danger" || variant == "info") return theme().color(variant.toStdString());
  return theme().color("text");
}

// A stored value as shown: a whole number without its ".0", text as itself.
QString shown(const Json& v) {
  // Both tests are needed: text that merely reads as a number must stay as it was stored, so only
  // a real JSON number is reformatted.
  if (auto d = value::read_number(v); d && v.is_number()) {
    std::string t = text::py_float(*d);
    // 5730.0 formatted as "5730.0" loses its last two characters and shows as "5730", while
    // "5732.5" is kept. The size test comes first because size() - 2 would wrap around on a
    // shorter string.
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return q(t);
  }
  return q(value::text_of(v));
}

// Normalises a mode setting for comparison: " Paper " becomes "paper", and a null or blank value
// counts as "paper". A read that throws gives "unknown" instead, which is not "paper", so the
// constructor then leaves sending disabled.
std::string mode_of(const SettingsReader& s, const char* key) {
  try {
    const Json v = s.get(key, "paper");
    const std::string m = text::to_lower(value::strip(v.is_null() ? std::string() : value::text_of(v)));
    return m.empty() ? "paper" : m;
  } catch (...) {
    MLOG_WARNING(logger(), "{} unreadable: {}", key, log::current_exception_text());
    return "unknown";
  }
}

}  // namespace

TestSignalPanel::TestSignalPanel(SettingsStore& settings, QWidget* parent, const Clock& clock)
    : QWidget(parent), _settings(settings), _clock(clock) {
  auto& t = theme();
  const PanelCard head = make_panel_card(
      this, "Test Signal",
      "Send a synthetic SPXW signal through the full pipeline to verify that your client is correctly configured. "
      "PAPER MODE ONLY — refuses to run in live.",
      "TestSignalCard");
  QVBoxLayout* v = head.layout;
  QFrame* card = head.card;
  QFormLayout* form = head.form;

  _direction = new QComboBox(card);
  _direction->setObjectName("direction");
  // The second string is the item's data, which _on_send reads back and hands to the builder. The
  // visible label can be reworded without changing the signal.
  add_item(_direction, "CALL (bullish test)", "call");
  add_item(_direction, "PUT (bearish test)", "put");
  _direction->setMinimumHeight(34);
  add_row(form, "Direction:", _direction);

  auto* price_row = new QHBoxLayout();
  auto* dollar = make_label("$", card);
  dollar->setStyleSheet("color: #ccc; font-size: 13px;");
  price_row->addWidget(dollar);
  _price = new QDoubleSpinBox(card);
  _price->setObjectName("referencePrice");
  _price->setDecimals(2);
  // The range must be set before the value: a new spin box ends at 99.99 and would clamp 5850 to
  // that.
  _price->setRange(1000.0, 20000.0);
  _price->setValue(5850.0);
  _price->setMinimumHeight(34);
  price_row->addWidget(_price, 1);
  add_row(form, "Reference SPX price:", price_row);

  auto* hint = make_label(
      "The strike will be auto-chosen ~2% OTM from the reference price. Expiry is 7 days out (next weekday). Limit "
      "price is $1.00 — the test order may not fill, and that's fine; the goal is to verify the pipeline, not to "
      "take a position.",
      card);
  hint->setWordWrap(true);
  hint->setStyleSheet(QString("color: %1;").arg(t.color("text_muted")) + t.font_css("xs"));
  form->addRow(hint);
  v->addWidget(card);

  auto* send_row = new QHBoxLayout();
  send_row->addStretch();
  _send = make_push_button("Send Test Signal", this);
  _send->setObjectName("send");
  _send->setStyleSheet(t.button("primary"));
  _send->setMinimumSize(200, 40);
  connect(_send, &QPushButton::clicked, this, &TestSignalPanel::_on_send);
  send_row->addWidget(_send);
  v->addLayout(send_row);

  _status = make_label("", this);
  _status->setObjectName("status");
  _status->setWordWrap(true);
  _status->setAlignment(Qt::AlignCenter);
  // Goes through the helper, so the stored variant, text and style start out in agreement. It
  // needs _status to exist already.
  _set_status("", "");
  v->addWidget(_status);

  _warning = make_label("", this);
  _warning->setObjectName("modeWarning");
  _warning->setWordWrap(true);
  _warning->setAlignment(Qt::AlignCenter);
  _warning->setStyleSheet(QString("color: %1; background: %2; border: 1px solid %1; border-radius: %3px; padding: 10px;")
                              .arg(t.color("warning"), t.color("warning_bg"))
                              .arg(t.radius("sm")));
  v->addWidget(_warning);
  v->addStretch();

  // Decided once: a later change takes effect in the next panel, and the
  // builder's own checks refuse meanwhile.
  bool feature = false;
  // The flag starts as false and a failed read only logs, so an unreadable setting counts as the
  // feature being off.
  try {
    feature = value::truthy(_settings.get("feature_test_signal", false));
  } catch (...) {
    MLOG_WARNING(logger(), "Test signal flag unreadable: {}", log::current_exception_text());
  }
  if (!feature) {
    _send->setEnabled(false);
    set_text(_warning, "Test signal feature is disabled. Enable it in Settings → Advanced Features.");
  } else if (mode_of(_settings, "trading_mode") != "paper" || mode_of(_settings, "ib_mode") != "paper") {
    _send->setEnabled(false);
    set_text(_warning,
             "⚠  Test signals are only available in PAPER mode. Your current mode is LIVE — switch to paper trading "
             "to enable this feature.");
  } else {
    _send->setEnabled(true);
    _warning->hide();
  }
}

// Keeps a plain pointer without taking ownership, so the queue must stay alive while it is set
// here. Null is allowed and makes _on_send report that no queue is available.
void TestSignalPanel::set_queue(SignalQueue* queue) { _queue = queue; }

void TestSignalPanel::_set_status(const QString& text, const QString& variant) {
  // The variant is kept beside the style so that status_variant() can tell the kind of message
  // without parsing the style sheet.
  _status_variant = variant;
  set_text(_status, text);
  _status->setStyleSheet(QString("color: %1; padding: 6px;").arg(status_color(variant)));
}

// Works in two guarded stages, build then submit, and returns at the first failure, so a signal
// that could not be built never reaches the queue. Expected refusals arrive as TestSignalError and
// show their own message; other exceptions are also logged and shown as unexpected.
void TestSignalPanel::_on_send() {
  if (!_queue) {
    _set_status("Signal queue not available.", "danger");
    return;
  }
  const std::string direction = _direction->currentData().toString().toStdString();
  Json signal;
  try {
    signal = build_test_signal(_settings, _price->value(), direction, _clock);
  } catch (const TestSignalError& e) {
    _set_status("✗ " + q(e.what()), "danger");
    show_toast(this, "Test signal rejected: " + q(e.what()), "danger");
    return;
  } catch (...) {
    MLOG_ERROR(logger(), "Test signal build failed: {}", log::current_exception_text());
    _set_status("✗ Unexpected: " + q(log::exception_message(std::current_exception())), "danger");
    return;
  }
  try {
    submit_test_signal(_queue, signal);
  } catch (const TestSignalError& e) {
    _set_status("✗ " + q(e.what()), "danger");
    return;
  } catch (...) {
    MLOG_ERROR(logger(), "Test signal submit failed: {}", log::current_exception_text());
    _set_status("✗ Unexpected: " + q(log::exception_message(std::current_exception())), "danger");
    return;
  }
  // A field the signal lacks becomes an empty string, so the success text can still be put
  // together.
  auto f = [&](const char* key) { return signal.contains(key) ? shown(signal[key]) : QString(); };
  _set_status("✓ Test signal queued: " + f("symbol") + " " + f("strike") + " " + f("right") + " exp " + f("expiry"),
              "success");
  show_toast(this, "Test signal queued — watch the Open Positions list", "success");
  // Comes last, so listeners hear of a signal only after the submit returned without throwing and
  // the status line already shows success.
  Q_EMIT signal_submitted(f("signal_id"));
}

}  // namespace morvane::ui
