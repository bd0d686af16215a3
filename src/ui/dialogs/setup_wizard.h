#pragma once
// The first-run setup wizard: three stacked pages (broker connection, trade
// defaults, ready). Next writes the shown page's keys into the settings
// store and they stay whatever the ending; Finish sets setup_complete and
// ends Accepted. Closing the window or Escape ends Rejected on any page.
#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace morvane {
class Settings;
}

namespace morvane::ui {

class SetupWizard : public QDialog {
  Q_OBJECT
 public:
  explicit SetupWizard(Settings& store, QWidget* parent = nullptr);

  int current() const { return _current; }
  static constexpr int page_count = 3;

  // The Next button (Finish on the last page).
  void go_next();
  // The host's time zone: its id when a known zone, else its display name.
  static QString detect_timezone();

  // Page 0.
  QComboBox* mode_combo() const { return _mode; }
  QSpinBox* port_spin() const { return _port; }
  QSpinBox* client_id_spin() const { return _client_id; }
  // Page 1.
  QSpinBox* quantity_spin() const { return _quantity; }
  QComboBox* tp_mode_combo() const { return _tp_mode; }
  QDoubleSpinBox* tp_value_spin() const { return _tp_value; }
  QCheckBox* sl_box() const { return _sl_enabled; }
  QComboBox* sl_mode_combo() const { return _sl_mode; }
  QDoubleSpinBox* sl_value_spin() const { return _sl_value; }
  QCheckBox* dynamic_box() const { return _dyn_enabled; }
  QDoubleSpinBox* dynamic_threshold_spin() const { return _dyn_threshold; }
  QDoubleSpinBox* dynamic_step_spin() const { return _dyn_step; }
  QDoubleSpinBox* dynamic_max_spin() const { return _dyn_max; }
  QSpinBox* max_open_spin() const { return _max_open; }
  QSpinBox* max_daily_spin() const { return _max_daily; }
  QLineEdit* timezone_edit() const { return _timezone; }
  // Frame.
  QLabel* step_label() const { return _step; }
  QPushButton* back_button() const { return _back; }
  QPushButton* next_button() const { return _next; }
  QStackedWidget* pages() const { return _pages; }

 private:
  void _go_back();
  void _update_nav();
  void _prefill_timezone_if_empty();
  QLabel* _section_header(const QString& text);
  QWidget* _build_broker_page();
  QWidget* _build_trade_page();
  QWidget* _build_ready_page();
  void _apply_enable_rules();
  bool _save_trade_page();
  void _show_page(int index);

  Settings& _store;
  int _current = 0;
  QStackedWidget* _pages = nullptr;
  QLabel* _step = nullptr;
  QPushButton* _back = nullptr;
  QPushButton* _next = nullptr;

  QComboBox* _mode = nullptr;
  QSpinBox* _port = nullptr;
  QSpinBox* _client_id = nullptr;

  QSpinBox* _quantity = nullptr;
  QComboBox* _tp_mode = nullptr;
  QDoubleSpinBox* _tp_value = nullptr;
  QCheckBox* _sl_enabled = nullptr;
  QComboBox* _sl_mode = nullptr;
  QDoubleSpinBox* _sl_value = nullptr;
  QCheckBox* _dyn_enabled = nullptr;
  QDoubleSpinBox* _dyn_threshold = nullptr;
  QDoubleSpinBox* _dyn_step = nullptr;
  QDoubleSpinBox* _dyn_max = nullptr;
  QSpinBox* _max_open = nullptr;
  QSpinBox* _max_daily = nullptr;
  QLineEdit* _timezone = nullptr;
};

}  // namespace morvane::ui
