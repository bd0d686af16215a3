#pragma once
// The first-run risk disclaimer. exec() ends Accepted only when the user has
// ticked the acknowledgement box (which enables the accept button) and
// pressed the accept button; the decline button, Escape or closing the
// window ends Rejected. It stores nothing: start-up records the acceptance.
#include <QDialog>

class QCheckBox;
class QPushButton;
class QTextBrowser;

namespace morvane::ui {

class DisclaimerDialog : public QDialog {
  Q_OBJECT
 public:
  explicit DisclaimerDialog(QWidget* parent = nullptr);

  QCheckBox* acceptance_box() const { return _accept_box; }
  QPushButton* accept_button() const { return _accept; }
  QPushButton* decline_button() const { return _decline; }
  QTextBrowser* viewer() const { return _viewer; }

  void _on_check(bool checked);

 private:
  QTextBrowser* _viewer = nullptr;
  QCheckBox* _accept_box = nullptr;
  QPushButton* _accept = nullptr;
  QPushButton* _decline = nullptr;
};

}  // namespace morvane::ui
