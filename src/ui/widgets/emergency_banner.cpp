/*
 * Shows one row per open alert and pulses the border while there are any. add_alert builds a row,
 * records it in `_rows` under its id and starts the timer. The dismiss button, remove_alert and
 * clear all end in _dismiss, which drops the row and, after the last one, hides the banner and
 * stops the timer. The close button only emits a signal and leaves the row in place. An event
 * filter on the body labels refits their text when width or font changes.
 */
#include "ui/widgets/emergency_banner.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {

bool is_danger(const std::string& severity) { return severity == "danger"; }

constexpr const char* FULL_TEXT = "morvane_full_text";

// The body wrapped at the label's width, every line shown: the label is as
// tall as its lines, up to the cap; what the cap cuts ends in "…" and the
// tooltip holds the whole text.
void fit_body(QLabel* body) {
  const int width = body->contentsRect().width();
  // Without a width there is nothing to wrap against; the Resize event that brings one calls this
  // again.
  if (width <= 0) return;
  // The whole text comes from the property, because the label itself may hold a shortened one from
  // an earlier, narrower fit.
  const QString full = body->property(FULL_TEXT).toString();
  QTextLayout layout(full, body->font());
  layout.beginLayout();
  QStringList lines;
  int cut = -1;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // With a cap of 6, five lines are stored as wrapped. The start of the sixth is kept in `cut`,
    // and all text from there on has to share that last line.
    if (lines.size() == EMERGENCY_BODY_MAX_LINES - 1) {
      cut = line.textStart();
      break;
    }
    lines << full.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  const QFontMetrics fm(body->font());
  QString shown = full;
  if (cut >= 0) {
    const QString rest = full.mid(cut);
    // Line breaks and runs of blanks are folded first, so that the remainder is measured and
    // shortened as a single line.
    const QString last = fm.elidedText(rest.simplified(), Qt::ElideRight, width);
    if (last != rest.simplified() || rest.contains('\n')) {
      // The stored lines are adjoining slices of `full`, so joining them without a separator gives
      // back the exact text up to `cut`.
      shown = lines.join(QString()) + last;
      lines << last;
    } else {
      lines << rest;
    }
  }
  const bool elided = shown != full;
  // Text and height are written only when they differ. Either change can lead to another Resize
  // event, which comes back here through eventFilter, and a fit that changes nothing ends that
  // round.
  if (body->text() != shown) body->setText(shown);
  body->setToolTip(elided ? full : QString());
  const int height = static_cast<int>(lines.size()) * fm.lineSpacing() + body->contentsMargins().top() +
                     body->contentsMargins().bottom();
  if (body->minimumHeight() != height) body->setMinimumHeight(height);
}

}  // namespace

EmergencyBanner::EmergencyBanner(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("EmergencyBanner"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(6);
  _pulse = new QTimer(this);
  _pulse->setInterval(EMERGENCY_PULSE_MS);
  connect(_pulse, &QTimer::timeout, this, &EmergencyBanner::pulse);
  _apply_style();
  hide();
}

// Replaces the banner's whole style sheet, so the row rules have to be written again at each
// pulse. Rows pick theirs by object name; only the outer border depends on `_pulse_on`.
void EmergencyBanner::_apply_style() {
  const Theme& t = theme();
  auto row_css = [&](const char* name, const char* token) {
    return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-left: 4px solid %3;"
                          " border-radius: %4px; }")
        .arg(QLatin1String(name), t.color("bg_elevated"), t.color(token))
        .arg(t.radius("sm"));
  };
  setStyleSheet(QStringLiteral("QFrame#EmergencyBanner { background: %1; border: 2px solid %2; border-radius: %3px; }")
                    .arg(t.color("danger_bg"), t.color(_pulse_on ? "danger_hover" : "danger"))
                    .arg(t.radius("md")) +
                row_css("EmergencyAlert", "danger") + row_css("EmergencyAlertWarning", "warning"));
}

// Sees the event before the label does and passes it on, so the label still handles its own
// resize.
bool EmergencyBanner::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)
    if (auto* body = qobject_cast<QLabel*>(watched)) fit_body(body);
  return QFrame::eventFilter(watched, event);
}

void EmergencyBanner::pulse() {
  _pulse_on = !_pulse_on;
  _apply_style();
}

bool EmergencyBanner::pulsing() const { return _pulse->isActive(); }

QFrame* EmergencyBanner::row(const std::string& alert_id) const {
  for (const auto& [id, row] : _rows)
    if (id == alert_id) return row;
  return nullptr;
}

std::vector<std::string> EmergencyBanner::alert_ids() const {
  std::vector<std::string> ids;
  for (const auto& entry : _rows) ids.push_back(entry.first);
  return ids;
}

void EmergencyBanner::add_alert(const EmergencyAlert& alert) {
  if (row(alert.alert_id)) return;
  const Theme& t = theme();
  bool danger = is_danger(alert.severity);
  const char* token = danger ? "danger" : "warning";

  auto* frame = new QFrame(this);
  // The object name selects the matching row rule in _apply_style; a new name needs a rule there.
  frame->setObjectName(danger ? QStringLiteral("EmergencyAlert") : QStringLiteral("EmergencyAlertWarning"));
  auto* h = new QHBoxLayout(frame);
  h->setContentsMargins(10, 8, 10, 8);
  h->setSpacing(10);

  auto* icon = make_label(QStringLiteral("⚠"), frame);
  icon->setObjectName(QStringLiteral("EmergencyIcon"));
  icon->setFont(t.font("xl", true));
  icon->setFixedWidth(24);
  icon->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(t.color(token)));
  h->addWidget(icon);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* title = make_label(QString::fromStdString(alert.title), frame);
  title->setObjectName(QStringLiteral("EmergencyTitle"));
  title->setFont(t.font("md", true));
  title->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  auto* body = make_label(QString::fromStdString(alert.body), frame);
  body->setObjectName(QStringLiteral("EmergencyBody"));
  body->setFont(t.font("sm"));
  body->setWordWrap(true);
  // The full text is stored before the filter is installed, since fit_body reads this property and
  // would show an empty text without it.
  body->setProperty(FULL_TEXT, body->text());
  body->installEventFilter(this);
  body->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; border: none;").arg(t.color("text_secondary")));
  texts->addWidget(title);
  texts->addWidget(body);
  h->addLayout(texts, 1);

  auto* close = make_push_button(QStringLiteral("EMERGENCY MARKET CLOSE"), frame);
  close->setObjectName(QStringLiteral("EmergencyCloseButton"));
  close->setStyleSheet(t.button("danger"));
  close->setMinimumWidth(210);
  close->setFixedHeight(34);
  h->addWidget(close);

  auto* dismiss = make_push_button(QStringLiteral("✕"), frame);
  dismiss->setObjectName(QStringLiteral("EmergencyDismissButton"));
  dismiss->setFlat(true);
  dismiss->setFixedSize(26, 26);
  dismiss->setFont(t.font("lg", true));
  dismiss->setToolTip(QStringLiteral("Dismiss (position remains — only hides this alert)"));
  dismiss->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; }")
                             .arg(t.color("text_muted")));
  h->addWidget(dismiss);

  // Signal id and alert id are copied into the handlers, because `alert` is a reference that may
  // be gone by the time a button is pressed.
  std::optional<std::string> signal_id = alert.signal_id;
  connect(close, &QPushButton::clicked, this, [this, signal_id] {
    if (signal_id)
      Q_EMIT close_signal_requested(QString::fromStdString(*signal_id));
    else
      Q_EMIT close_all_requested();
  });
  std::string id = alert.alert_id;
  connect(dismiss, &QPushButton::clicked, this, [this, id] { _dismiss(id); });

  layout()->addWidget(frame);
  _rows.emplace_back(alert.alert_id, frame);
  // isVisible() is also false while a parent window is hidden, so show() and start() may run again
  // for a later alert. That only begins the timer's interval anew.
  if (!isVisible() || !_pulse->isActive()) {
    show();
    _pulse->start();
  }
}

// An unknown id removes nothing and emits no signal.
void EmergencyBanner::_dismiss(const std::string& alert_id) {
  auto it = std::find_if(_rows.begin(), _rows.end(), [&](const auto& e) { return e.first == alert_id; });
  if (it != _rows.end()) {
    QFrame* frame = it->second;
    // The entry leaves `_rows` before the signal goes out, so a slot that asks for alert_ids or
    // has_alerts sees the state without it.
    _rows.erase(it);
    layout()->removeWidget(frame);
    frame->hide();
    // The call may come from the click of a button inside this very frame, so deletion waits for
    // the event loop; deleting here would destroy the sender during its own signal.
    frame->deleteLater();
    Q_EMIT alert_dismissed(QString::fromStdString(alert_id));
  }
  // Tested after the signal, so an alert that a slot has just added keeps the banner up and
  // pulsing.
  if (_rows.empty()) {
    hide();
    _pulse->stop();
    // Resets the border, so the next alert starts in the plain danger colour and not halfway
    // through a pulse.
    _pulse_on = false;
    _apply_style();
  }
}

void EmergencyBanner::remove_alert(const std::string& alert_id) { _dismiss(alert_id); }

void EmergencyBanner::clear() {
  // alert_ids returns a copy, which is needed because _dismiss erases from `_rows` during the
  // loop.
  for (const auto& id : alert_ids()) _dismiss(id);
}

}  // namespace morvane::ui
