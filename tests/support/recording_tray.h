#pragma once
// A tray presenter that records each balloon message instead of showing it.
#include <QString>
#include <vector>

#include "ui/tray/tray_presenter.h"

namespace morvane::test {

class RecordingTray final : public ui::TrayPresenter {
 public:
  struct Message {
    QString title;
    QString message;
    ui::TrayIconKind kind;
    int msecs;
  };
  void show_message(const QString& title, const QString& message, ui::TrayIconKind kind, int msecs) override {
    _messages.push_back({title, message, kind, msecs});
  }
  const std::vector<Message>& messages() const { return _messages; }

 private:
  std::vector<Message> _messages;
};

}  // namespace morvane::test
