/*
 * Keeps a bounded list of notices and shows it through a bell button and a popup panel. notify
 * adds to the one shared NotificationStore, which trims itself and then calls its listeners. Each
 * bell is such a listener: it takes over the unread count, repaints its badge and refreshes its
 * panel if that is open. The panel holds no notices of its own and rebuilds its rows from the
 * store on each refresh. Listeners run on the caller's thread and touch widgets, so the store has
 * to be changed on the GUI thread.
 */
#include "ui/widgets/notification_center.h"

#include <QCursor>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

// The result is used as a theme colour token, so an unknown variant falls back to "info". A known
// one is returned as a view of the caller's text, which must outlive it.
std::string_view notification_variant(std::string_view variant) {
  if (variant == "success" || variant == "warning" || variant == "danger") return variant;
  return "info";
}

QString relative_time(double ts, double now) {
  // A stamp ahead of `now`, as after a clock correction, counts as zero seconds and reads "just
  // now".
  double elapsed = std::max(0.0, std::floor(now - ts));
  auto secs = static_cast<long long>(elapsed);
  if (secs < 10) return QStringLiteral("just now");
  if (secs < 60) return QString::number(secs) + QStringLiteral("s ago");
  if (secs < 3600) return QString::number(secs / 60) + QStringLiteral("m ago");
  // Division drops the remainder: 7100 seconds are 7100 / 3600 = 1, so "1h ago". From 86400
  // seconds on, the local time of day is shown instead.
  if (secs < 86400) return QString::number(secs / 3600) + QStringLiteral("h ago");
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ts * 1000.0)).toString(QStringLiteral("HH:mm"));
}

// --- store -------------------------------------------------------------------

NotificationStore::NotificationStore(int limit) : _limit(std::max(NOTIFICATION_LIMIT_MIN, limit)) {}

Notification NotificationStore::add(const std::string& title, const std::string& body, const std::string& variant) {
  Notification n;
  n.title = title;
  n.body = body;
  n.variant = variant;
  n.ts = clock().now();
  _items.push_back(n);
  // Trimming comes before the listeners are called, so they never see more than the limit. The
  // caller gets a copy, whose `read` flag does not follow a later mark_all_read.
  _trim();
  _notify_listeners();
  return n;
}

void NotificationStore::mark_all_read() {
  for (auto& n : _items) n.read = true;
  _notify_listeners();
}

void NotificationStore::clear() {
  _items.clear();
  _notify_listeners();
}

// Stored oldest first, handed out newest first.
std::vector<Notification> NotificationStore::items() const { return {_items.rbegin(), _items.rend()}; }

int NotificationStore::unread_count() const {
  return static_cast<int>(std::count_if(_items.begin(), _items.end(), [](const Notification& n) { return !n.read; }));
}

// A limit under NOTIFICATION_LIMIT_MIN is raised to it. Lowering the limit drops the oldest
// notices at once.
void NotificationStore::set_limit(int limit) {
  _limit = std::max(NOTIFICATION_LIMIT_MIN, limit);
  _trim();
}

// `owner` serves only as a key and is never dereferenced. A second callback for the same owner is
// ignored and the first one stays, so replacing it takes remove_listener first.
void NotificationStore::add_listener(const void* owner, Listener callback) {
  for (const auto& [o, cb] : _listeners)
    if (o == owner) return;
  _listeners.emplace_back(owner, std::move(callback));
}

void NotificationStore::remove_listener(const void* owner) {
  std::erase_if(_listeners, [owner](const auto& entry) { return entry.first == owner; });
}

void NotificationStore::set_clock(Clock* clock) { _clock = clock; }

// Chosen at each call, so a clock given to set_clock counts from the next use and null returns to
// the system clock. Only the pointer is kept; the clock must outlive its use here.
Clock& NotificationStore::clock() const { return _clock ? *_clock : system_clock(); }

void NotificationStore::_trim() {
  auto limit = static_cast<std::size_t>(_limit);
  // With a limit of 50 and 52 items this erases the first two, the oldest. The size test is needed
  // because end() minus the limit would otherwise lie before begin().
  if (_items.size() > limit) _items.erase(_items.begin(), _items.end() - static_cast<std::ptrdiff_t>(limit));
}

void NotificationStore::_notify_listeners() {
  // A copy: a listener may unregister itself (or another) while being called.
  auto listeners = _listeners;
  for (auto& [owner, cb] : listeners) {
    try {
      if (cb) cb();
    } catch (...) {
      // One failing listener neither stops the others nor the caller.
    }
  }
}

// Built at first use, so callers do not depend on the order in which static objects are
// initialised.
NotificationStore& notification_store() {
  static NotificationStore store;
  return store;
}

Notification notify(const std::string& title, const std::string& body, const std::string& variant) {
  return notification_store().add(title, body, variant);
}

// --- bell --------------------------------------------------------------------

NotificationBell::NotificationBell(QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("NotificationBell"));
  setFlat(true);
  setFixedSize(WIDTH, HEIGHT);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Notifications"));
  // Notices may have been added before this bell existed, so the count is read once here and not
  // left to the first change.
  _unread = notification_store().unread_count();
  notification_store().add_listener(this, [this] { _on_store_changed(); });
  connect(this, &QPushButton::clicked, this, &NotificationBell::toggle_panel);
}

// The shared store outlives the bell and its callback holds `this`; without this step the next
// notice would call into a destroyed object.
NotificationBell::~NotificationBell() { notification_store().remove_listener(this); }

QString NotificationBell::badge_text(int unread) {
  if (unread <= 0) return {};
  // 9 shows as "9", 10 and above as "9+", which keeps the text within the small round badge.
  return unread < 10 ? QString::number(unread) : QStringLiteral("9+");
}

void NotificationBell::_on_store_changed() {
  _unread = notification_store().unread_count();
  update();
  // A hidden panel is left stale on purpose: toggle_panel refreshes it before it is shown again.
  if (_panel && _panel->isVisible()) _panel->refresh();
}

void NotificationBell::toggle_panel() {
  if (_panel && _panel->isVisible()) {
    _panel->hide();
    return;
  }
  // Built on the first press and reused afterwards. Its parent is the window, not the bell.
  if (!_panel) _panel = new NotificationPanel(window());
  // refresh also sets the panel's size, so it runs before the panel is placed and shown.
  _panel->refresh();
  QPoint below = mapToGlobal(QPoint(0, height() + 4));
  // Lines up the panel's right edge with the bell's, so it extends to the left.
  _panel->move(below.x() + width() - NotificationPanel::WIDTH, below.y());
  _panel->show();
  _panel->raise();
  // Comes last: it calls the listeners, and through _on_store_changed this bell clears its badge
  // and refreshes the panel, which is now visible.
  notification_store().mark_all_read();
}

void NotificationBell::paintEvent(QPaintEvent* event) {
  // The button paints itself first, since the bell and badge are drawn over it.
  QPushButton::paintEvent(event);
  const Theme& t = theme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(t.font("lg", true));
  p.setPen(t.qcolor(_unread > 0 ? "text" : "text_secondary"));
  p.drawText(rect(), Qt::AlignCenter, QStringLiteral("🔔"));
  if (_unread <= 0) return;
  // A circle 14 pixels wide, set 2 pixels in from the top and right edges.
  QRect badge(width() - 2 - 14, 2, 14, 14);
  p.setPen(Qt::NoPen);
  p.setBrush(t.qcolor("danger"));
  p.drawEllipse(badge);
  p.setPen(Qt::white);
  p.setFont(t.font("xs", true));
  p.drawText(badge, Qt::AlignCenter, badge_text(_unread));
}

// --- panel -------------------------------------------------------------------

NotificationPanel::NotificationPanel(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("NotificationPanel"));
  // The click that closes the popup on the bell must not reopen it.
  setAttribute(Qt::WA_NoMouseReplay);
  setFixedWidth(WIDTH);
  setMinimumHeight(MIN_HEIGHT);
  setMaximumHeight(MAX_HEIGHT);
  const Theme& t = theme();
  setStyleSheet(QStringLiteral("QFrame#NotificationPanel { background: %1; border: 1px solid %2; border-radius: %3px; }")
                    .arg(t.color("bg_elevated"), t.color("border_strong"))
                    .arg(t.radius("md")));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QWidget(this);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(12, 10, 8, 10);
  auto* title = make_label(QStringLiteral("Notifications"), header);
  title->setFont(t.font("md", true));
  hl->addWidget(title);
  hl->addStretch(1);
  _clear = make_push_button(QStringLiteral("Clear"), header);
  _clear->setFlat(true);
  _clear->setCursor(Qt::PointingHandCursor);
  _clear->setFont(t.font("sm"));
  _clear->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 4px 8px; }"
                                       "QPushButton:hover { color: %2; }")
                            .arg(t.color("text_secondary"), t.color("text")));
  hl->addWidget(_clear);
  outer->addWidget(header);

  auto* line = new QFrame(this);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(t.color("border")));
  outer->addWidget(line);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  _list = new QWidget(scroll);
  _list->setObjectName(QStringLiteral("NotificationList"));
  _list->setStyleSheet(QStringLiteral("QWidget#NotificationList { background: transparent; }"));
  _rows = new QVBoxLayout(_list);
  _rows->setContentsMargins(6, 6, 6, 6);
  _rows->setSpacing(4);
  // The stretch stays the last item and pushes the rows to the top; refresh therefore inserts by
  // index and does not append.
  _rows->addStretch(1);
  scroll->setWidget(_list);
  outer->addWidget(scroll, 1);

  // A child of the list but not yet in its layout; refresh puts it in when there is nothing else
  // to show.
  _empty = make_label(QStringLiteral("No notifications yet."), _list);
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setStyleSheet(QStringLiteral("color: %1; padding: 30px;").arg(t.color("text_muted")));
  _empty->hide();

  // The panel is not a listener itself, so it refreshes on its own after clearing and does not
  // rely on a bell to do it.
  connect(_clear, &QPushButton::clicked, this, [this] {
    notification_store().clear();
    refresh();
  });
}

std::vector<QFrame*> NotificationPanel::rows() const {
  std::vector<QFrame*> out;
  // The name test is needed because a QLabel is also a QFrame, so the cast alone would let
  // `_empty` through. The stretch has no widget and drops out at the cast.
  for (int i = 0; i < _rows->count(); ++i)
    if (auto* f = qobject_cast<QFrame*>(_rows->itemAt(i)->widget()); f && f->objectName() == "NotificationRow")
      out.push_back(f);
  return out;
}

void NotificationPanel::refresh() {
  for (QFrame* row : rows()) {
    _rows->removeWidget(row);
    // Deleted at once and not with deleteLater, so old rows are gone before the list is measured
    // below.
    delete row;
  }
  // Taken out each time, whether or not it was in the layout, so that it is never inserted twice.
  _rows->removeWidget(_empty);
  std::vector<Notification> items = notification_store().items();
  if (items.empty()) {
    _rows->insertWidget(0, _empty);
    _empty->show();
  } else {
    _empty->hide();
    // One reading of the store's clock serves all rows, so their ages are measured from the same
    // moment.
    double now = notification_store().clock().now();
    int at = 0;
    for (const auto& n : items) {
      QFrame* row = _make_row(n, now);
      _rows->insertWidget(at++, row);
      row->show();  // a layout would show it later, too late to be measured below
    }
  }
  // Header, rule and the rows' own height: the scroll area alone would ask for little.
  int content = layout()->itemAt(0)->sizeHint().height() + 1 + _list->sizeHint().height() + 2;
  // Beyond MAX_HEIGHT the scroll area takes up the rest; a short list still gets MIN_HEIGHT.
  resize(WIDTH, std::clamp(content, MIN_HEIGHT, MAX_HEIGHT));
}

// Builds one row as a child of `_list`; refresh places it in the layout and later deletes it
// together with its labels.
QFrame* NotificationPanel::_make_row(const Notification& n, double now) {
  const Theme& t = theme();
  std::string_view variant = notification_variant(n.variant);
  QString color = t.color(variant);
  auto* row = new QFrame(_list);
  row->setObjectName(QStringLiteral("NotificationRow"));
  // A string_view need not end in a null character, so its length is passed along.
  row->setProperty("variant", QString::fromUtf8(variant.data(), static_cast<int>(variant.size())));
  row->setStyleSheet(QStringLiteral("QFrame#NotificationRow { background: %1; border: 1px solid %2; border-left: 3px solid %3;"
                                    " border-radius: %4px; }")
                         .arg(t.color("bg_panel"), t.color("border"), color)
                         .arg(t.radius("sm")));
  auto* v = new QVBoxLayout(row);
  v->setContentsMargins(10, 8, 10, 8);
  v->setSpacing(2);

  auto* first = new QHBoxLayout();
  auto* dot = make_label(QStringLiteral("●"), row);
  dot->setObjectName(QStringLiteral("NotificationDot"));
  dot->setFont(t.font("sm"));
  dot->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(color));
  auto* title = make_label(QString::fromStdString(n.title), row);
  title->setObjectName(QStringLiteral("NotificationTitle"));
  title->setFont(t.font("base", true));
  title->setWordWrap(true);
  title->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  auto* when = make_label(relative_time(n.ts, now), row);
  when->setObjectName(QStringLiteral("NotificationTime"));
  when->setFont(t.font("xs"));
  when->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(t.color("text_muted")));
  first->addWidget(dot);
  // The title takes all spare width and wraps, which keeps the time at the right edge.
  first->addWidget(title, 1);
  first->addWidget(when);
  v->addLayout(first);

  // An empty body gets no label, so a row with only a title has no blank line under it.
  if (!n.body.empty()) {
    auto* body = make_label(QString::fromStdString(n.body), row);
    body->setObjectName(QStringLiteral("NotificationBody"));
    body->setFont(t.font("sm"));
    body->setWordWrap(true);
    body->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; border: none;").arg(t.color("text_secondary")));
    v->addWidget(body);
  }
  return row;
}

}  // namespace morvane::ui
