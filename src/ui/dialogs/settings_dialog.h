#pragma once
// The Settings dialog: every user setting in five tabs, read from the store
// when the dialog is built and written back in one set_many only by Save.
// The Trading tab also carries the scoped take-profit / stop-loss editor: one
// set of widgets shows one (session, scope) view, and the values of every
// view live in two maps until Save. A changed strategy selection is first
// sent to the signal service; nothing is stored unless the service accepts.
// Reset to Defaults is the one action that writes the store at once.
#include <QDialog>
#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace morvane {
class Settings;
class StrategySelection;
}

namespace morvane::ui {

class StrategySubmitWorker;

// The 33 keys Reset to Defaults puts back, in order.
extern const std::array<const char*, 33> RESET_KEYS;
// The pre-market set's keys.
extern const std::array<const char*, 7> TP_ONLY_KEYS;
// The strategies the dialog offers.
extern const std::array<const char*, 7> STRATEGY_IDS;
inline constexpr const char* GLOBAL_SCOPE = "__global__";

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    // The signal service's strategy selection (app::Services owns it); it must
    // outlive the dialog. nullptr: a changed selection cannot be submitted.
    const StrategySelection* strategy_selection = nullptr;
    // The program the login entry starts; empty: this executable.
    std::string program_path;
    // Folder of the login entry; empty: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
    std::string autostart_dir;
  };

  explicit SettingsDialog(Settings& store, QWidget* parent = nullptr);
  SettingsDialog(Settings& store, Options options, QWidget* parent = nullptr);
  ~SettingsDialog() override;

  // Value coercion of every loaded value.
  static bool as_bool(const Json& value, bool fallback);
  static long long as_int(const Json& value, long long fallback, long long minimum, long long maximum);
  static double as_float(const Json& value, double fallback, double minimum, double maximum);
  // The half-day field's valid dates (apart by commas, semicolons or lines),
  // one a line, sorted and without repeats.
  static QString normalize_half_day_dates(const Json& raw);

  // Save: validation, the settings update it would store, and the busy state
  // while a changed strategy selection is submitted (its end in
  // on_strategy_submit_done, the error text empty on success).
  void save();
  Json collect_save_dict(const std::string& mode, const Json& global_regular, const Json& global_premarket,
                         const std::vector<std::string>& selected);
  void set_save_busy(bool busy);
  void on_strategy_submit_done(const QString& error);

  // Ignored while a submission runs, like the title-bar close and Escape.
  void reject() override;

  bool busy() const { return _busy; }
  const Json& strategy_tp_sl_data() const { return _strategy_tp_sl_data; }
  const Json& premarket_tp_data() const { return _premarket_tp_data; }
  const std::string& current_scope() const { return _current_tp_sl_strategy; }
  const std::string& current_session() const { return _current_session; }
  bool premarket_seeded_session() const { return _premarket_seeded_session; }
  const std::optional<Json>& pending_save() const { return _pending_save; }

  // Widgets, for tests and screenshots.
  QTabWidget* tabs() const { return _tabs; }
  QPushButton* reset_button() const { return _reset_btn; }
  QPushButton* cancel_button() const { return _cancel_btn; }
  QPushButton* save_button() const { return _save_btn; }
  QSpinBox* quantity_spin() const { return _quantity; }
  QComboBox* entry_cap_combo() const { return _cap_mode; }
  QDoubleSpinBox* entry_cap_price_spin() const { return _cap_price; }
  QSpinBox* entry_timeout_spin() const { return _entry_timeout; }
  QCheckBox* strategy_box(int index) const { return _strategy_boxes.at(static_cast<std::size_t>(index)); }
  QComboBox* scope_combo() const { return _scope_combo; }
  QComboBox* session_combo() const { return _session_combo; }
  QCheckBox* premarket_switch() const { return _premarket_switch; }
  QLabel* premarket_note() const { return _premarket_note; }
  QCheckBox* use_custom_box() const { return _use_custom; }
  QCheckBox* tp_enabled_box() const { return _tp_enabled; }
  QComboBox* tp_mode_combo() const { return _tp_mode; }
  QDoubleSpinBox* tp_value_spin() const { return _tp_value; }
  QLabel* tp_unit_label() const { return _tp_unit; }
  QCheckBox* dynamic_box() const { return _dyn_enabled; }
  QDoubleSpinBox* dynamic_threshold_spin() const { return _dyn_threshold; }
  QDoubleSpinBox* dynamic_step_spin() const { return _dyn_step; }
  QDoubleSpinBox* dynamic_max_spin() const { return _dyn_max; }
  QCheckBox* sl_enabled_box() const { return _sl_enabled; }
  QComboBox* sl_mode_combo() const { return _sl_mode; }
  QDoubleSpinBox* sl_value_spin() const { return _sl_value; }
  QLabel* sl_unit_label() const { return _sl_unit; }
  QSpinBox* max_open_spin() const { return _max_open; }
  QSpinBox* max_daily_spin() const { return _max_daily; }
  QSpinBox* max_age_spin() const { return _max_age; }
  QCheckBox* auto_close_box() const { return _auto_close; }
  QSpinBox* auto_close_minutes_spin() const { return _auto_close_minutes; }
  QPlainTextEdit* half_day_edit() const { return _half_day; }
  QPushButton* half_day_reset_button() const { return _half_day_reset; }
  QComboBox* mode_combo() const { return _mode; }
  QSpinBox* port_spin() const { return _port; }
  QSpinBox* client_id_spin() const { return _client_id; }
  QCheckBox* sound_box() const { return _sound; }
  QSpinBox* volume_spin() const { return _volume; }
  QCheckBox* tray_box() const { return _tray; }
  QCheckBox* auto_start_box() const { return _auto_start; }
  QCheckBox* restart_box() const { return _restart; }
  QSpinBox* restart_hour_spin() const { return _restart_hour; }
  QSpinBox* restart_minute_spin() const { return _restart_minute; }
  QSpinBox* restart_deadline_spin() const { return _restart_deadline; }
  QCheckBox* feature_box(int index) const { return _features.at(static_cast<std::size_t>(index)); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // as_int within the key's form-field range (foundation/config.h).
  static long long _as_int_field(const Json& value, long long fallback, std::string_view key);
  // A row with the box and its unit label (before the box when `prefix`).
  QWidget* _with_unit(QWidget* spinbox, const QString& unit_text, bool prefix = false, QLabel** unit = nullptr);

  void _load_values();
  void _apply_dynamic_state();

  // Scoped take-profit / stop-loss editor.
  void _load_current_view();
  void _flush_current_view();
  void _on_tp_sl_strategy_changed(int index);
  void _on_tp_sl_session_changed(int index);
  void _on_premarket_master_toggled(bool on);
  void _on_use_custom_toggled(bool on);
  void _apply_view_enabled_state();

  // Save, submission and reset.
  bool _confirm_live_switch();
  void _toggle_auto_start_registry(bool enable);
  void _start_strategy_submit(const std::vector<std::string>& selected);
  void _apply_and_close(const Json& update);
  void _reset_defaults();
  static std::vector<std::string> _default_half_day_holidays();
  void _reset_half_day_defaults();

  QWidget* _scrolled(QWidget* content);
  QWidget* _build_trading_tab();
  QWidget* _build_tp_sl_editor(QWidget* parent);
  QWidget* _build_safety_tab();
  QWidget* _build_ib_tab();
  QWidget* _build_interface_tab();
  QWidget* _build_advanced_tab();
  void _apply_restart_enabled();
  void _apply_styles();

  // The view's widgets into a set, and a set into the widgets.
  Json _widget_values(bool tp_only) const;
  void _show_tp(const Json& set);
  void _show_sl(const Json& set);
  bool _strategy_uses_custom(const std::string& scope) const;
  bool _premarket_uses_custom(const std::string& scope) const;
  std::vector<std::string> _ticked_strategies() const;
  std::string _autostart_dir() const;
  std::string _program_path() const;

  Settings& _store;
  Options _opt;

  // Scope maps: scope -> regular set, scope -> pre-market set.
  Json _strategy_tp_sl_data = Json::object();
  Json _premarket_tp_data = Json::object();
  std::string _current_tp_sl_strategy = GLOBAL_SCOPE;
  std::string _current_session = "regular";
  bool _premarket_seeded_session = false;

  std::optional<Json> _pending_save;
  StrategySubmitWorker* _strategy_worker = nullptr;
  bool _busy = false;

  QTabWidget* _tabs = nullptr;
  QPushButton* _reset_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;
  QPushButton* _save_btn = nullptr;

  QSpinBox* _quantity = nullptr;
  QComboBox* _cap_mode = nullptr;
  QDoubleSpinBox* _cap_price = nullptr;
  QSpinBox* _entry_timeout = nullptr;
  std::vector<QCheckBox*> _strategy_boxes;

  QComboBox* _scope_combo = nullptr;
  QComboBox* _session_combo = nullptr;
  QCheckBox* _premarket_switch = nullptr;
  QLabel* _premarket_note = nullptr;
  QCheckBox* _use_custom = nullptr;
  QCheckBox* _tp_enabled = nullptr;
  QComboBox* _tp_mode = nullptr;
  QDoubleSpinBox* _tp_value = nullptr;
  QLabel* _tp_unit = nullptr;
  QCheckBox* _dyn_enabled = nullptr;
  QDoubleSpinBox* _dyn_threshold = nullptr;
  QDoubleSpinBox* _dyn_step = nullptr;
  QDoubleSpinBox* _dyn_max = nullptr;
  QCheckBox* _sl_enabled = nullptr;
  QComboBox* _sl_mode = nullptr;
  QDoubleSpinBox* _sl_value = nullptr;
  QLabel* _sl_unit = nullptr;

  QSpinBox* _max_open = nullptr;
  QSpinBox* _max_daily = nullptr;
  QSpinBox* _max_age = nullptr;
  QCheckBox* _auto_close = nullptr;
  QSpinBox* _auto_close_minutes = nullptr;
  QPlainTextEdit* _half_day = nullptr;
  QPushButton* _half_day_reset = nullptr;

  QComboBox* _mode = nullptr;
  QSpinBox* _port = nullptr;
  QSpinBox* _client_id = nullptr;

  QCheckBox* _sound = nullptr;
  QSpinBox* _volume = nullptr;
  QCheckBox* _tray = nullptr;
  QCheckBox* _auto_start = nullptr;
  QGroupBox* _restart_group = nullptr;
  QCheckBox* _restart = nullptr;
  QSpinBox* _restart_hour = nullptr;
  QSpinBox* _restart_minute = nullptr;
  QSpinBox* _restart_deadline = nullptr;

  std::vector<QCheckBox*> _features;  // banner, manual, live orders, test signal, TP/SL editor
};

// The paper-to-live confirmation: Confirm Switch is enabled exactly while
// the three boxes are ticked and the text reads LIVE in any letter case.
class LiveSwitchConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  LiveSwitchConfirmDialog(const QString& settings_line, QWidget* parent = nullptr);

  QCheckBox* box(int index) const { return _boxes.at(static_cast<std::size_t>(index)); }
  QLineEdit* word_edit() const { return _word; }
  QPushButton* confirm_button() const { return _confirm; }
  QPushButton* cancel_button() const { return _cancel; }

 private:
  void _update();
  std::vector<QCheckBox*> _boxes;
  QLineEdit* _word = nullptr;
  QPushButton* _confirm = nullptr;
  QPushButton* _cancel = nullptr;
};

}  // namespace morvane::ui
