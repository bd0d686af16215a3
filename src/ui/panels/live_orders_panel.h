#pragma once
// Every order the primary broker bridge still reports as open, one line per
// order (role, contract, side, type, quantity, price, status, id, Cancel).
// Polls on a background thread so the GUI thread never waits for the broker,
// and publishes each result, the empty one included, as the phone's order
// list (the mobile cache's "orders").
//
// Poll and cancel threads hold the panel's shared state, never the panel: a
// result for a panel already gone is dropped. Their threads are kept in the
// set the panel is given (the window's), which its owner joins before the
// bridge can go.
#include <QFrame>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "broker/types.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace morvane {
class IBBridge;
class WorkerThreads;
namespace mobile {
class MobileCache;
}
}

namespace morvane::ui {

inline constexpr int LIVE_ORDERS_REFRESH_MS = 3000;

// One open order flattened from the broker's record: the 13 keys, each at
// its default (null or "") when the record lacks it. Never throws.
Json extract_order_row(const broker::TradePtr& trade);
// The phone's form of a row: 12 camel-case keys.
Json mobile_order(const Json& row);
// One poll: the rows of every open order, empty when the bridge is absent or
// disconnected, nothing when the read failed. Never throws.
std::optional<Json> read_open_orders(IBBridge* bridge);
// The same, empty also when the read failed.
Json poll_open_orders(IBBridge* bridge);

// The role badge from the order reference: {text, badge variant}.
std::pair<QString, QString> order_role(const std::string& ref);
// The badge variant of a status text.
QString order_status_variant(const std::string& status);
// The line's column texts.
QString order_contract_text(const Json& row);
QString order_quantity_text(const Json& row);
QString order_price_text(const Json& row);

// One order's line; updated in place on each poll.
class OrderRow : public QFrame {
  Q_OBJECT
 public:
  explicit OrderRow(const Json& row, QWidget* parent = nullptr);
  void update_row(const Json& row);

  QLabel* role_badge() const { return _role; }
  QLabel* contract_label() const { return _contract; }
  QLabel* side_label() const { return _side; }
  QLabel* type_label() const { return _type; }
  QLabel* qty_label() const { return _qty; }
  QLabel* price_label() const { return _price; }
  QLabel* status_badge() const { return _status; }
  QLabel* id_label() const { return _id; }
  QPushButton* cancel_button() const { return _cancel; }
  // The badge variants shown (for the tests and the screenshots).
  const QString& role_variant() const { return _role_variant; }
  const QString& status_variant() const { return _status_variant; }

 Q_SIGNALS:
  void cancel_requested(int order_id);

 private:
  int _order_id = 0;
  QLabel* _role = nullptr;
  QLabel* _contract = nullptr;
  QLabel* _side = nullptr;
  QLabel* _type = nullptr;
  QLabel* _qty = nullptr;
  QLabel* _price = nullptr;
  QLabel* _status = nullptr;
  QLabel* _id = nullptr;
  QPushButton* _cancel = nullptr;
  QString _role_variant;
  QString _status_variant;
};

class LiveOrdersPanel : public QWidget {
  Q_OBJECT
 public:
  // `ib_bridge` may be null (every poll is then empty); it and `phone_cache`
  // (null: nothing published) must outlive the threads started in `threads`.
  // The first poll starts one period after construction.
  LiveOrdersPanel(IBBridge* ib_bridge, mobile::MobileCache* phone_cache, WorkerThreads& threads,
                  int refresh_interval_ms = LIVE_ORDERS_REFRESH_MS, QWidget* parent = nullptr);
  ~LiveOrdersPanel() override;

  // Polling ends for good; a poll already running still delivers.
  void stop();
  bool stopped() const { return _stopped; }

  // A poll, unless stopped or one runs; true when one was started.
  bool start_poll();
  bool poll_running() const;
  // Order ids whose cancel is in flight.
  bool cancel_in_flight(int order_id) const;
  // The line's Cancel: sent on a thread of its own; dropped while that
  // order's cancel is in flight, and without a bridge.
  void cancel_order(int order_id);
  // Shows one poll's rows and publishes them to the phone.
  void apply_result(const Json& rows);

  QLabel* count_label() const { return _count; }
  QLabel* empty_label() const { return _empty; }
  QPushButton* refresh_button() const { return _refresh; }
  QTimer* timer() const { return _timer; }
  // The lines by order id, and their ids in the order shown.
  const std::map<int, OrderRow*>& rows() const { return _rows; }
  std::vector<int> shown_ids() const;
  // Results applied since construction.
  int results_applied() const { return _results_applied; }

 Q_SIGNALS:
  void orders_data_sig(std::shared_ptr<const morvane::Json> rows);

 private:
  struct Shared;
  std::shared_ptr<Shared> _shared;
  bool _stopped = false;
  int _results_applied = 0;
  QTimer* _timer = nullptr;
  QLabel* _count = nullptr;
  QPushButton* _refresh = nullptr;
  QFrame* _list = nullptr;
  QVBoxLayout* _list_layout = nullptr;
  QLabel* _empty = nullptr;
  std::map<int, OrderRow*> _rows;
};

}  // namespace morvane::ui
