#pragma once
// Answers message boxes for widget tests. arm() starts a zero timer that
// looks at the active modal widget; each new QMessageBox is recorded (title,
// text, button texts) and gets the next queued answer. The driver re-arms
// before it presses, so a box that opens while another is still up (from
// the first box's button handler, or inside a dialog's own loop) is answered
// too. Boxes beyond the queued answers are left alone.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

namespace morvane::test {

class ModalDriver {
 public:
  struct Box {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QStringList buttons;  // button texts without mnemonics, in the box's order
    QString pressed;
    QString default_button;  // its text, empty when the box has none
    int depth = 0;        // message boxes of the driver's still open when this one came up
  };

  ModalDriver() : _context(std::make_unique<QObject>()) {}

  ModalDriver& answer(QMessageBox::StandardButton button) {
    _answers.push_back(Answer{button, {}});
    return *this;
  }
  ModalDriver& answer(const QString& button_text) {
    _answers.push_back(Answer{QMessageBox::NoButton, button_text});
    return *this;
  }

  void arm() {
    if (_answers.empty() || _armed) return;
    _armed = true;
    QTimer::singleShot(_waiting ? 5 : 0, _context.get(), [this] { _check(); });
  }

  const std::vector<Box>& boxes() const { return _boxes; }
  std::size_t unanswered() const { return _answers.size(); }

 private:
  static QString plain(QString text) { return text.remove('&'); }

  void _check() {
    _armed = false;
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    std::erase_if(_open, [](const QPointer<QMessageBox>& p) { return p.isNull() || !p->isVisible(); });
    bool fresh = box && box->isVisible();
    for (const auto& seen : _open)
      if (seen == box) fresh = false;
    if (!fresh) {
      _waiting = true;
      arm();
      return;
    }
    _waiting = false;
    Box rec;
    rec.title = box->windowTitle();
    rec.text = box->text();
    rec.format = box->textFormat();
    for (auto* b : box->buttons()) rec.buttons << plain(b->text());
    if (box->defaultButton()) rec.default_button = plain(box->defaultButton()->text());
    rec.depth = static_cast<int>(_open.size());

    QAbstractButton* target = nullptr;
    const Answer answer = _answers.front();
    _answers.pop_front();
    if (answer.button != QMessageBox::NoButton) {
      target = box->button(answer.button);
    } else {
      for (auto* b : box->buttons())
        if (plain(b->text()) == answer.text) target = b;
    }
    rec.pressed = target ? plain(target->text()) : QString();
    _boxes.push_back(rec);
    _open.emplace_back(box);
    // Re-arm first: pressing may open the next box inside this call.
    arm();
    if (target)
      target->click();
    else
      box->reject();
  }

  // A standard button, or (with NoButton) a button text.
  struct Answer {
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    QString text;
  };

  std::unique_ptr<QObject> _context;  // cancels pending checks with the driver
  std::deque<Answer> _answers;
  std::vector<Box> _boxes;
  std::vector<QPointer<QMessageBox>> _open;
  bool _armed = false;
  bool _waiting = false;
};

}  // namespace morvane::test
