#pragma once
// The dashboard's form for the user's own stock and equity-option orders on
// the manual trading connection: a symbol field with name search, the price
// of the picked underlying, the order fields, a confirmation, a result
// banner and the manual positions with a Close button each. SPX and SPXW
// are refused here as well as in the connection; the signal path and the
// primary bridge are never touched.
//
// The window never waits on the broker: lookups, orders, closes and the
// positions read run as background tasks in the set the window hands it
// (background_tasks.h) while their button is disabled, and the underlying line reads the cache after queuing
// the focus without waiting.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

class QComboBox;
class QCompleter;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStringListModel;
class QTimer;
class QVBoxLayout;

namespace morvane {
class MarketDataConnection;
class WorkerThreads;
namespace equity {
class ManualTradeConnection;
}
}  // namespace morvane

namespace morvane::ui {

class Delivery;

inline constexpr int EQUITY_UNDERLYING_MS = 3000;
inline constexpr int EQUITY_SEARCH_DEBOUNCE_MS = 400;
inline constexpr int EQUITY_MAX_SUGGESTIONS = 12;
inline constexpr int EQUITY_MAX_EXPIRIES = 24;

// A search hit as a suggestion: "AAPL — Apple Inc", or the bare symbol when
// it has no name (blanks and dashes trimmed from both ends).
QString equity_suggestion_label(const Json& match);
// An expiry for a selector: MM/DD/YYYY when it is 8 digits, else unchanged.
QString expiry_display(const std::string& expiry);
// A number in shortest general form (190, 187.5).
QString general_number(double value);
// One manual position as the list shows it, without or with its quantity
// and cost: "AAPL 190C 20260313" or "AAPL (stock)   ×100   @ 187.25".
QString position_description(const Json& position, bool with_size);

class EquityTradePanel : public QWidget {
  Q_OBJECT
 public:
  // Either connection may be null; both must outlive the tasks started in
  // `tasks`, which the owner joins before they go.
  EquityTradePanel(equity::ManualTradeConnection* manual_conn, MarketDataConnection* data_conn,
                   WorkerThreads& tasks, QWidget* parent = nullptr);
  ~EquityTradePanel() override;

  // Rebuilds the positions list from the connection (in the background).
  void refresh_positions();

  // What the Search button (or a pause in typing), the underlying line's
  // timer and the Submit button run.
  void run_search(bool manual);
  void update_underlying();
  void submit();

  QComboBox* type_box() const { return _type; }
  QLineEdit* symbol_field() const { return _symbol; }
  QPushButton* search_button() const { return _search_btn; }
  QLabel* underlying_label() const { return _underlying; }
  QComboBox* right_box() const { return _right; }
  QDoubleSpinBox* strike_field() const { return _strike; }
  QComboBox* expiry_box() const { return _expiry; }
  QComboBox* action_box() const { return _action; }
  QSpinBox* qty_field() const { return _qty; }
  QComboBox* order_type_box() const { return _order_type; }
  QDoubleSpinBox* limit_field() const { return _limit; }
  QPushButton* submit_button() const { return _submit_btn; }
  QPushButton* refresh_button() const { return _refresh_btn; }
  QLabel* banner() const { return _banner; }
  QCompleter* completer() const { return _completer; }
  QTimer* search_timer() const { return _search_timer; }
  QTimer* underlying_timer() const { return _underlying_timer; }
  QStringList suggestions() const;
  const std::string& chosen_underlying() const { return _chosen; }
  // The banner's last message and whether it was an error.
  bool banner_is_error() const { return _banner_error; }
  // The rows shown: each a position's description and its Close button
  // (null for the single line without positions).
  struct PositionLine {
    QLabel* label;
    QPushButton* close;
    long long con_id;
  };
  const std::vector<PositionLine>& position_lines() const { return _lines; }
  // Work in flight (for the tests).
  bool search_busy() const { return _search_busy; }
  bool order_busy() const { return _order_busy; }
  bool params_busy() const { return _params_busy; }
  bool positions_busy() const { return _positions_busy; }
  bool close_busy(long long con_id) const { return _closing.count(con_id) > 0; }
  // Results applied since construction, per kind.
  int searches_applied() const { return _searches_applied; }
  int positions_applied() const { return _positions_applied; }
  int params_applied() const { return _params_applied; }

 private:
  void _on_symbol_edited(const QString& text);
  void _on_suggestion_picked(const QString& label);
  void _load_option_params(const std::string& symbol);
  void _close_position(const Json& position);
  // The order's description for the confirmation.
  QString _describe_order() const;
  // The expiry the order would carry: the current entry's value, or the
  // typed text when that entry carries none.
  QString _current_expiry() const;
  bool _is_option() const;
  bool _is_limit() const;
  void _show_banner(const QString& text, bool error);
  void _apply_search(const Json& matches, bool manual);
  void _apply_params(const std::string& symbol, const std::vector<std::string>& expiries,
                     const std::vector<double>& strikes);
  void _apply_order(const Json& result, const QString& entered_symbol);
  void _apply_close(long long con_id, const Json& result);
  void _apply_positions(const std::vector<Json>& positions);
  void _update_rows();
  void _set_search_busy(bool busy);
  bool _data_up() const;

  equity::ManualTradeConnection* _manual;
  MarketDataConnection* _data;
  WorkerThreads& _tasks;
  std::shared_ptr<Delivery> _delivery;

  std::string _chosen;
  std::map<QString, QString> _suggestion_map;

  bool _search_busy = false;
  std::optional<bool> _search_again;  // a search asked for while one ran (manual?)
  bool _params_busy = false;
  std::string _params_again;
  bool _order_busy = false;
  bool _positions_busy = false;
  bool _positions_again = false;
  std::set<long long> _closing;
  bool _banner_error = false;
  int _searches_applied = 0;
  int _positions_applied = 0;
  int _params_applied = 0;

  QComboBox* _type = nullptr;
  QLineEdit* _symbol = nullptr;
  QPushButton* _search_btn = nullptr;
  QLabel* _underlying = nullptr;
  QComboBox* _right = nullptr;
  QDoubleSpinBox* _strike = nullptr;
  QComboBox* _expiry = nullptr;
  QComboBox* _action = nullptr;
  QSpinBox* _qty = nullptr;
  QComboBox* _order_type = nullptr;
  QDoubleSpinBox* _limit = nullptr;
  QPushButton* _submit_btn = nullptr;
  QPushButton* _refresh_btn = nullptr;
  QLabel* _banner = nullptr;
  QCompleter* _completer = nullptr;
  QStringListModel* _completer_model = nullptr;
  QTimer* _search_timer = nullptr;
  QTimer* _underlying_timer = nullptr;
  QVBoxLayout* _positions_layout = nullptr;
  std::vector<QWidget*> _option_row_widgets;
  std::vector<QWidget*> _limit_row_widgets;
  std::vector<PositionLine> _lines;
  std::vector<QWidget*> _position_widgets;
};

}  // namespace morvane::ui
