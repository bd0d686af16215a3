#pragma once
// The strip under the connection bar for safety conditions the program could
// not resolve by itself, each with its way out one press away. It places no
// order: the main window answers its requests with the ordinary dialogs.
// Hidden while empty, pulsing while it holds an alert. GUI thread only.
#include <QFrame>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace morvane::ui {

inline constexpr int EMERGENCY_PULSE_MS = 900;
// A body longer than this many lines at the row's width ends in "…" and shows
// whole in its tooltip.
inline constexpr int EMERGENCY_BODY_MAX_LINES = 6;

struct EmergencyAlert {
  std::string alert_id;
  std::string title;
  std::string body;
  std::optional<std::string> signal_id;  // none: the button closes all positions
  std::string severity = "danger";        // anything else is drawn as a warning
};

class EmergencyBanner : public QFrame {
  Q_OBJECT
 public:
  explicit EmergencyBanner(QWidget* parent = nullptr);

  // One row per id: an id already shown keeps its row and texts.
  void add_alert(const EmergencyAlert& alert);
  // The same as the user's dismiss.
  void remove_alert(const std::string& alert_id);
  void clear();
  bool has_alerts() const { return !_rows.empty(); }

  // For the dashboard's checks and the tests.
  QFrame* row(const std::string& alert_id) const;
  std::vector<std::string> alert_ids() const;
  bool pulse_on() const { return _pulse_on; }
  bool pulsing() const;
  // One pulse step, as the timer takes it.
  void pulse();

 Q_SIGNALS:
  void close_signal_requested(const QString& signal_id);
  void close_all_requested();
  void alert_dismissed(const QString& alert_id);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _apply_style();
  void _dismiss(const std::string& alert_id);

  std::vector<std::pair<std::string, QFrame*>> _rows;  // insertion order
  bool _pulse_on = false;
  QTimer* _pulse = nullptr;
};

}  // namespace morvane::ui
