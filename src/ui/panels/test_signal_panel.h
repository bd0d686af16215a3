#pragma once
// Sends one synthetic SPXW signal through the whole signal path (validation,
// queue, order lifecycle, exits) so a user in paper trading can see that the
// client is set up correctly. It builds the signal with the test-signal
// builder and puts it on the signal queue; it never calls the broker.
#include <QString>
#include <QWidget>

#include "common/clock.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace morvane {
class SettingsStore;
class SignalQueue;
}  // namespace morvane

namespace morvane::ui {

class TestSignalPanel : public QWidget {
  Q_OBJECT
 public:
  // Decides once, from the flag and both modes, whether sending is allowed.
  // `settings` and `clock` must outlive the panel.
  explicit TestSignalPanel(SettingsStore& settings, QWidget* parent = nullptr, const Clock& clock = system_clock());

  void set_queue(SignalQueue* queue);
  void _on_send();

  QComboBox* direction_field() const { return _direction; }
  QDoubleSpinBox* price_field() const { return _price; }
  QPushButton* send_button() const { return _send; }
  QLabel* status_label() const { return _status; }
  QLabel* mode_warning() const { return _warning; }
  const QString& status_variant() const { return _status_variant; }

 Q_SIGNALS:
  void signal_submitted(const QString& signal_id);

 private:
  void _set_status(const QString& text, const QString& variant);

  SettingsStore& _settings;
  const Clock& _clock;
  SignalQueue* _queue = nullptr;
  QString _status_variant;
  QComboBox* _direction = nullptr;
  QDoubleSpinBox* _price = nullptr;
  QPushButton* _send = nullptr;
  QLabel* _status = nullptr;
  QLabel* _warning = nullptr;
};

}  // namespace morvane::ui
