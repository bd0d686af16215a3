/*
 * Shows log entries in a strip that folds between a one-line header and a scrolling view. A timer
 * polls the handler through drain, and each entry goes to _show_entry, which appends it to the
 * view and puts its message part in the header. Both are updated whether the strip is folded or
 * not, so toggle only has to change what is visible. A null handler leaves the strip empty but
 * usable.
 */
#include "ui/widgets/activity_dock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

ActivityDock::ActivityDock(std::shared_ptr<ActivityLogHandler> handler, QWidget* parent)
    : QFrame(parent), _handler(std::move(handler)) {
  setObjectName(QStringLiteral("ActivityDock"));
  setAttribute(Qt::WA_StyledBackground);
  const Theme& t = theme();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  header->setObjectName(QStringLiteral("ActivityHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  header->setFixedHeight(HEADER_HEIGHT);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(10, 2, 8, 2);
  hl->setSpacing(8);
  auto* title = make_label(QStringLiteral("Activity"), header);
  title->setFont(t.font("xs", true));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(t.color("text_secondary")));
  hl->addWidget(title);
  _last_line = make_label(QString(), header);
  _last_line->setObjectName(QStringLiteral("ActivityLastLine"));
  _last_line->setFont(t.font("xs"));
  _last_line->setStyleSheet(QStringLiteral("color: %1;").arg(t.color("text_muted")));
  hl->addWidget(_last_line, 1);
  _toggle = make_push_button(QStringLiteral("▲"), header);
  _toggle->setFlat(true);
  _toggle->setFixedSize(24, 22);
  _toggle->setCursor(Qt::PointingHandCursor);
  hl->addWidget(_toggle);
  connect(_toggle, &QPushButton::clicked, this, &ActivityDock::toggle);
  outer->addWidget(header);

  _view = new QPlainTextEdit(this);
  _view->setReadOnly(true);
  _view->setFont(t.font("xs", false, true));
  _view->setMaximumBlockCount(MAX_LINES);
  _view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(_view, 1);

  // Each arg call fills the lowest-numbered places still open, so the order of the calls matters:
  // the first fills %1 and %2, the radius %3, and the last %4 to %6. A new place in the middle
  // shifts all later ones.
  setStyleSheet(QStringLiteral("QFrame#ActivityDock { background: %1; border: 1px solid %2; border-radius: %3px; }"
                               "QFrame#ActivityHeader { background: %4; border: none; border-bottom: 1px solid %2;"
                               " border-top-left-radius: %3px; border-top-right-radius: %3px; }"
                               "QPlainTextEdit { background: %1; color: %5; border: none; padding: 6px 10px; }"
                               "QPushButton { background: transparent; color: %5; border: none; }"
                               "QPushButton:hover { color: %6; }")
                    .arg(t.color("bg_panel"), t.color("border"))
                    .arg(t.radius("md"))
                    .arg(t.color("bg_elevated"), t.color("text_secondary"), t.color("text")));

  // Has to follow the creation of _view, _last_line and _toggle, since it uses all three.
  _apply_state();

  _timer = new QTimer(this);
  _timer->setInterval(DRAIN_MS);
  connect(_timer, &QTimer::timeout, this, &ActivityDock::drain);
  _timer->start();

  // Priming: only the latest lines of what was buffered before the strip.
  if (_handler) {
    std::vector<ActivityEntry> early = _handler->drain();
    const auto keep = static_cast<std::size_t>(PRIME_LINES);
    // The size check keeps the unsigned subtraction from wrapping when fewer than PRIME_LINES
    // entries are waiting; from is then 0 and all are shown. If PRIME_LINES were 50, 120 entries
    // would start at index 70.
    std::size_t from = early.size() > keep ? early.size() - keep : 0;
    for (std::size_t i = from; i < early.size(); ++i) _show_entry(early[i]);
  }
}

void ActivityDock::toggle() {
  _expanded = !_expanded;
  _apply_state();
}

// The view and the header's last line are alternatives: exactly one is set visible for each value
// of _expanded. The height is fixed to match, so the surrounding layout cannot stretch the strip.
void ActivityDock::_apply_state() {
  setFixedHeight(_expanded ? EXPANDED_HEIGHT : COLLAPSED_HEIGHT);
  _view->setVisible(_expanded);
  _last_line->setVisible(!_expanded);
  set_text(_toggle, _expanded ? QStringLiteral("▼") : QStringLiteral("▲"));
}

// Cuts the first two fields, separated by double spaces, from a line. In "10:15:02  INFO  order
// sent" the separators are at 8 and 14, so the text from 16 is returned, "order  sent", with its
// own double space intact. With one separator the text after it is returned, with none the whole
// line.
QString ActivityDock::message_part(const QString& line) {
  const QString sep = QStringLiteral("  ");
  qsizetype first = line.indexOf(sep);
  if (first < 0) return line;
  qsizetype second = line.indexOf(sep, first + sep.size());
  if (second < 0) return line.mid(first + sep.size());
  return line.mid(second + sep.size());
}

// Tests from the top down, because an error also passes the warning test. This relies on the
// numeric values of log::Level rising with severity. The results must be palette tokens, as
// _show_entry passes them to qcolor.
const char* ActivityDock::level_token(log::Level level) {
  int n = static_cast<int>(level);
  if (n >= static_cast<int>(log::Level::Error)) return "danger";
  if (n >= static_cast<int>(log::Level::Warning)) return "warning";
  return "text_secondary";
}

void ActivityDock::drain() {
  if (!_handler) return;
  std::vector<ActivityEntry> entries = _handler->drain();
  for (const auto& e : entries) _show_entry(e);
}

void ActivityDock::_show_entry(const ActivityEntry& entry) {
  QColor color = theme().qcolor(level_token(entry.level));
  QString line = QString::fromStdString(entry.line);
  // Inserted as plain text with a colour format: markup is never read.
  QTextCursor cursor(_view->document());
  cursor.movePosition(QTextCursor::End);
  // The first entry uses the block an empty document already has; without this test the view would
  // open with a blank line.
  if (!_view->document()->isEmpty()) cursor.insertBlock();
  QTextCharFormat format;
  format.setForeground(color);
  cursor.insertText(line, format);
  _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());

  // The header takes the colour of the newest entry, so a warning or error shows even while the
  // strip is folded.
  _last_line->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  set_text(_last_line, message_part(line));
}

}  // namespace morvane::ui
