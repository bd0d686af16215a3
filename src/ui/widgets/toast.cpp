/*
 * Shows short messages as small frameless windows stacked at the bottom right of a top-level
 * window. show_toast builds a Toast and adds it to that window's stack, and _reposition_stack
 * places and shows it. The timer, a click or the close button leads to dismiss, which fades the
 * toast out; at the end it leaves the stack, the others close the gap and it deletes itself. The
 * toast's state keeps it from being shown or dismissed twice.
 */
#include "ui/widgets/toast.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimeLine>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "ui/i18n/qt_text.h"
#include "ui/theme/theme.h"

namespace morvane::ui {

namespace {

// The size is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Headless platforms have no window opacity and warn on every frame of a fade.
bool opacity_supported() {
  static const bool supported = [] {
    QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
  }();
  return supported;
}

// Without opacity support this does nothing, but the time lines still run and carry the toast
// through its states.
void set_opacity(QWidget* w, double value) {
  if (opacity_supported()) w->setWindowOpacity(value);
}

}  // namespace

// An unknown name gives the first variant, so a toast stores the name of a variant that exists.
const ToastVariant& toast_variant(std::string_view name) {
  for (const auto& v : VARIANTS)
    if (v.name == name) return v;
  return VARIANTS[0];
}

Toast::Toast(QWidget* parent, const QString& message, const QString& variant, int duration_ms)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint),
      _variant(qs(toast_variant(variant.toStdString()).name)),
      _duration(std::max(0, duration_ms)) {
  setObjectName(QStringLiteral("Toast"));
  // A tool-tip window floats above its window and must never take the focus.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_StyledBackground);
  const Theme& t = theme();
  const ToastVariant& v = toast_variant(_variant.toStdString());
  QString color = t.color(v.color_token);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 10, 10);
  row->setSpacing(10);

  _icon = make_label(qs(v.icon), this);
  _icon->setFixedWidth(20);
  _icon->setAlignment(Qt::AlignCenter);
  _icon->setFont(t.font("lg", true));
  _icon->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(color));
  row->addWidget(_icon, 0, Qt::AlignTop);

  _message = make_label(message, this);
  _message->setWordWrap(true);
  _message->setMaximumWidth(TOAST_MESSAGE_MAX_WIDTH);
  _message->setFont(t.font("base"));
  _message->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(t.color("text")));
  row->addWidget(_message, 1);

  _close = make_push_button(QStringLiteral("×"), this);
  _close->setFlat(true);
  _close->setFixedSize(22, 22);
  _close->setCursor(Qt::PointingHandCursor);
  _close->setFont(t.font("lg", true));
  _close->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; }"
                                       "QPushButton:hover { color: %2; }")
                            .arg(t.color("text_muted"), t.color("text")));
  row->addWidget(_close, 0, Qt::AlignTop);
  connect(_close, &QPushButton::clicked, this, &Toast::dismiss);

  // Labels are QFrames too, so the rule names the object; a plain QFrame rule would put the border
  // around them as well.
  setStyleSheet(QStringLiteral("QFrame#Toast { background: %1; border: 1px solid %2; border-left: 4px solid %2;"
                               " border-radius: %3px; }")
                    .arg(t.color("bg_elevated"), color)
                    .arg(t.radius("md")));

  // The window's own opacity: an effect on a top-level window would not show
  // through to the desktop. Time lines run on their own timers.
  set_opacity(this, 0.0);
  _fade_in = new QTimeLine(TOAST_FADE_IN_MS, this);
  _fade_in->setUpdateInterval(16);
  _fade_in->setEasingCurve(QEasingCurve::OutCubic);
  connect(_fade_in, &QTimeLine::valueChanged, this, [this](qreal value) { set_opacity(this, value); });
  connect(_fade_in, &QTimeLine::finished, this, [this] {
    set_opacity(this, 1.0);
    if (_state == State::FadingIn) _state = State::Shown;
  });
  _fade_out = new QTimeLine(TOAST_FADE_OUT_MS, this);
  _fade_out->setUpdateInterval(16);
  _fade_out->setEasingCurve(QEasingCurve::InCubic);
  // Starts from the opacity at dismissal: a toast dismissed at 0.4 is at 0.2 when value reaches
  // 0.5, with no jump to full first.
  connect(_fade_out, &QTimeLine::valueChanged, this, [this](qreal value) { set_opacity(this, _fade_from * (1.0 - value)); });
  connect(_fade_out, &QTimeLine::finished, this, &Toast::_on_fade_out_finished);

  _timer = new QTimer(this);
  _timer->setSingleShot(true);
  connect(_timer, &QTimer::timeout, this, &Toast::dismiss);
}

// Leaving Built here keeps later restacking from showing the toast again. The duration includes
// the fade-in; zero, or a negative value raised to zero, means it stays until dismissed by hand.
void Toast::show_at(const QPoint& point) {
  move(point);
  show();
  _state = State::FadingIn;
  _fade_in->start();
  if (_duration > 0) _timer->start(_duration);
}

void Toast::dismiss() {
  // A second click during the fade would otherwise restart it.
  if (_state == State::FadingOut || _state == State::Done) return;
  _timer->stop();
  _fade_in->stop();
  _state = State::FadingOut;
  _fade_from = windowOpacity();
  _fade_out->start();
}

void Toast::mousePressEvent(QMouseEvent* event) {
  dismiss();
  QFrame::mousePressEvent(event);
}

// Listeners hear of the dismissal while the toast still exists. Deletion is deferred because this
// runs inside a signal of the toast's own time line.
void Toast::_on_fade_out_finished() {
  _state = State::Done;
  Q_EMIT dismissed();
  close();
  deleteLater();
}

// Toasts are children of their window and can be deleted with it; a QPointer then turns null
// instead of dangling.
std::map<QWidget*, std::vector<QPointer<Toast>>>& _active_toasts() {
  static std::map<QWidget*, std::vector<QPointer<Toast>>> stacks;
  return stacks;
}

void _reposition_stack(QWidget* window) {
  auto it = _active_toasts().find(window);
  if (it == _active_toasts().end()) return;
  QRect frame = window->frameGeometry();
  int anchor_x = frame.x() + frame.width() - TOAST_MARGIN;
  int y = frame.y() + frame.height() - TOAST_MARGIN;
  auto& stack = it->second;
  // Goes from newest to oldest, so the newest sits at the bottom. With heights 40 and 60, the
  // newest starts 40 above the anchor and the next 100 plus the spacing above it. A toast that is
  // fading out keeps its place until it is done.
  for (auto t = stack.rbegin(); t != stack.rend(); ++t) {
    Toast* toast = t->data();
    if (!toast) continue;
    toast->adjustSize();
    int x = anchor_x - toast->width();
    y -= toast->height();
    if (toast->state() == Toast::State::Built)
      toast->show_at(QPoint(x, y));
    else
      toast->move(x, y);
    y -= TOAST_SPACING;
  }
}

void _on_toast_dismissed(Toast* toast) {
  QWidget* window = toast->parentWidget();
  auto it = _active_toasts().find(window);
  if (it == _active_toasts().end()) return;
  // The toast is still alive at this point, so it has to be matched by address as well as clearing
  // the null entries.
  std::erase_if(it->second, [toast](const QPointer<Toast>& p) { return p.isNull() || p.data() == toast; });
  _reposition_stack(window);
}

// Returns null without a parent. The toast deletes itself after its fade, so a caller that keeps
// the pointer needs a QPointer.
Toast* show_toast(QWidget* parent, const QString& message, const QString& variant, int duration_ms) {
  if (!parent) return nullptr;
  // Stacks are keyed by the top-level window, so all widgets inside it share one.
  QWidget* window = parent->window() ? parent->window() : parent;
  auto* toast = new Toast(window, message, variant, duration_ms);
  toast->adjustSize();
  auto& stacks = _active_toasts();
  auto [it, fresh] = stacks.try_emplace(window);
  if (fresh) {
    // The window's address may be reused after it goes; its stack goes with it.
    QObject::connect(window, &QObject::destroyed, [window] { _active_toasts().erase(window); });
  }
  // Must come before the new toast is added, since that one is not visible yet and would be
  // dropped too.
  std::erase_if(it->second, [](const QPointer<Toast>& p) { return p.isNull() || !p->isVisible(); });
  it->second.emplace_back(toast);
  QObject::connect(toast, &Toast::dismissed, toast, [toast] { _on_toast_dismissed(toast); });
  _reposition_stack(window);
  return toast;
}

}  // namespace morvane::ui
