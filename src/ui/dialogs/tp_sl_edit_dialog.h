#pragma once
// Moves, creates or removes one exit of one open position: its take-profit
// or its stop-loss. Shows the fill price, the exit's current price and a
// field for the new one with a live preview of what it means in dollars and
// percent, and hands the change to the position editor on a worker thread, so
// the window stays responsive while the editor talks to the broker.
//
// The worker holds the dialog's shared state, never the dialog: it delivers
// its result by queued signal while the dialog lives, and the destructor
// joins it, so a dialog never goes while its worker runs. A dialog closed
// while busy still gets its result (a success still toasts and accepts).
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace morvane::positions {
class PositionEditor;
}

namespace morvane::ui {

// One editor operation ("add_tp", "update_tp", "add_sl", "update_sl",
// "remove_tp", "remove_sl") with the signal id and, for the first four, the
// price; returns the editor's result record.
using TpSlEditCall = std::function<Json(const std::string& op, const std::string& signal_id, double price)>;

// The editor's operations as a TpSlEditCall; `editor` must outlive every call.
TpSlEditCall position_editor_call(positions::PositionEditor& editor);

// "tp" when the text, lower-cased, begins with "t"; anything else "sl".
std::string normalise_tp_sl_side(const QString& side);

// The values the dialog derives from a trade row.
struct TpSlTradeView {
  double fill_price = 0.0;               // fill, else entry, else 0
  std::optional<double> current_exit;    // the side's price when above 0
  int quantity = 1;                      // fill_qty, else quantity_requested, else 1
  QString contract_line;                 // "SPXW 5800 C 20260320 · qty 2"
  double initial_price = 0.0;            // before the field's range applies
};
TpSlTradeView tp_sl_trade_view(const Json& trade, const std::string& side);

// The impact preview of a new price: its text and its theme colour token;
// both empty without a fill price.
struct TpSlImpact {
  QString text;
  QString color_token;
};
TpSlImpact tp_sl_impact(const std::string& side, double fill_price, double new_price, int quantity);

class TpSlEditDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int ACCEPT_DELAY_MS = 800;

  // `editor` must outlive the dialog (the destructor waits for its worker).
  TpSlEditDialog(QWidget* parent, positions::PositionEditor* editor, const Json& trade, const QString& side);
  TpSlEditDialog(QWidget* parent, TpSlEditCall call, const Json& trade, const QString& side);
  ~TpSlEditDialog() override;

  const std::string& side() const { return _side; }
  QString display_name() const;  // "Take Profit" / "Stop Loss"
  QString side_label() const;    // "TP" / "SL"
  const TpSlTradeView& view() const { return _view; }

  // From a press until its result is in.
  bool busy() const { return _busy; }
  // Busy, or a success waits for its accept: the dialog still has work.
  bool holds_work() const { return _busy || _accept_pending; }

  QDoubleSpinBox* price_field() const { return _price; }
  QPushButton* submit_button() const { return _submit; }
  QPushButton* remove_button() const { return _remove; }  // null without a current exit
  QPushButton* cancel_button() const { return _cancel; }
  QLabel* status_label() const { return _status; }
  QLabel* impact_label() const { return _impact; }
  QLabel* fill_label() const { return _fill_value; }
  QLabel* current_label() const { return _current_value; }
  QLabel* contract_label() const { return _contract; }
  // The status line's variant: "", "info", "success" or "danger".
  const QString& status_variant() const { return _status_variant; }
  const QString& impact_color() const { return _impact_color; }

  void _on_submit();
  void _on_remove();
  // A result on the GUI thread.
  void _on_result(const Json& result);

 Q_SIGNALS:
  void _result_sig(std::shared_ptr<const morvane::Json> result);
  // A worker's result was handled and the worker has ended.
  void work_settled();

 private:
  struct Shared;
  void _build();
  void _update_impact();
  void _set_status(const QString& text, const QString& variant);
  void _set_inputs_enabled(bool enabled);
  void _start(const std::string& op, double price, const std::string& thread_name);
  void _join_worker();

  TpSlEditCall _call;
  Json _trade;
  std::string _side;
  std::string _signal_id;
  TpSlTradeView _view;
  std::shared_ptr<Shared> _shared;
  std::thread _worker;
  bool _busy = false;
  bool _accept_pending = false;

  QLabel* _contract = nullptr;
  QLabel* _fill_value = nullptr;
  QLabel* _current_value = nullptr;
  QDoubleSpinBox* _price = nullptr;
  QLabel* _impact = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _remove = nullptr;
  QPushButton* _cancel = nullptr;
  QPushButton* _submit = nullptr;
  QString _status_variant;
  QString _impact_color;
};

}  // namespace morvane::ui
