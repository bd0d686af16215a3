#pragma once
// A read-only dialog over the market-data connection: find a stock, ETF or
// index by name or ticker, pick one of its option expiries and see the bid
// and ask of calls and puts at six strikes around the money. It places no
// order and subscribes nothing (every look-up is a snapshot), so closing it
// leaves no stream behind.
//
// The look-ups run as background tasks in the set the window hands it
// (background_tasks.h) with their busy
// status and the controls that start them disabled; an answer is applied
// only while the dialog exists.
#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTableWidget;

namespace morvane {
class MarketDataConnection;
class WorkerThreads;
}  // namespace morvane

namespace morvane::ui {

class Delivery;

inline constexpr int CHAIN_MAX_EXPIRIES = 24;

// A price cell's half: two decimals, or "—" when absent or not a number.
QString chain_price(const Json& leg, const char* key);
// "bid / ask" of one leg ("— / —" without the leg).
QString chain_cell(const Json& quote, const char* side);
// The strike in general form with up to six significant digits (5800, 187.5).
QString chain_strike(double strike);
// The six-strike window around the middle of the sorted strikes.
std::vector<double> chain_window(std::vector<double> strikes);

class ChainScannerDialog : public QDialog {
  Q_OBJECT
 public:
  // `data_conn` may be null; it must outlive the tasks started in `tasks`,
  // which the owner joins before it goes.
  ChainScannerDialog(MarketDataConnection* data_conn, WorkerThreads& tasks, QWidget* parent = nullptr);
  ~ChainScannerDialog() override;

  // The Search button; a click on a result (its expiries, then the first chain).
  void search();
  void pick(QListWidgetItem* item);

  QLineEdit* search_field() const { return _field; }
  QPushButton* search_button() const { return _search_btn; }
  QListWidget* result_list() const { return _results; }
  QLabel* symbol_label() const { return _symbol_label; }
  QComboBox* expiry_box() const { return _expiry; }
  QTableWidget* table() const { return _table; }
  QLabel* status_label() const { return _status; }
  const std::string& picked_symbol() const { return _symbol; }
  bool busy() const { return _busy; }
  // Chains applied since construction (for the tests).
  int chains_applied() const { return _chains_applied; }

 private:
  void _load_chain();
  bool _data_up() const;
  void _set_busy(bool busy);
  void _apply_search(const Json& matches);
  void _apply_expiries(const std::string& symbol, const std::vector<std::string>& expiries);
  void _apply_chain(const std::string& symbol, const std::string& expiry, bool had_strikes, const Json& quotes);
  void _set_status(const QString& text);

  MarketDataConnection* _data;
  WorkerThreads& _tasks;
  std::shared_ptr<Delivery> _delivery;
  std::string _symbol;
  bool _busy = false;
  int _chains_applied = 0;

  QLineEdit* _field = nullptr;
  QPushButton* _search_btn = nullptr;
  QListWidget* _results = nullptr;
  QLabel* _symbol_label = nullptr;
  QComboBox* _expiry = nullptr;
  QTableWidget* _table = nullptr;
  QLabel* _status = nullptr;
};

}  // namespace morvane::ui
