#pragma once
// The form in which the user enters an SPX option trade by hand. It never
// talks to the broker: it builds a locally signed signal and puts it on the
// signal queue, so the trade goes through the same validation, queueing and
// order lifecycle as a service signal. It also shows the SPX index level.
//
// The SPX poll never waits on the GUI thread: the stream request runs on a
// worker (which holds the panel's shared state, never the panel) and the
// label reads the market-data cache. The workers are kept in the set the
// panel is given (the window's), which its owner joins before the data
// connection can go.
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"

class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace morvane {
class MarketDataConnection;
class SettingsStore;
class WorkerThreads;
class SignalQueue;
}  // namespace morvane

namespace morvane::ui {

inline constexpr int MANUAL_TRADE_SPX_POLL_MS = 3000;
inline constexpr double MANUAL_TRADE_SPX_TTL = 10.0;

class ManualTradePanel : public QWidget {
  Q_OBJECT
 public:
  // `settings` and `clock` must outlive the panel, and the data connection
  // the workers started in `threads`; the SPX label reads the cache the data
  // connection writes.
  ManualTradePanel(SettingsStore& settings, WorkerThreads& threads, QWidget* parent = nullptr,
                   const Clock& clock = system_clock());
  ~ManualTradePanel() override;

  void set_queue(SignalQueue* queue);
  // Stores the connection (or its absence), starts the 3000 ms poll and runs one now.
  void set_data_conn(MarketDataConnection* data_conn);

  // One run of the SPX timer: a stream asked for unless one is in flight,
  // then the label from the cache (or that the data connection is down).
  void poll_spx();

  const QString& right() const { return _right; }
  QLineEdit* symbol_field() const { return _symbol; }
  QLabel* spx_label() const { return _spx; }
  QDateEdit* expiry_field() const { return _expiry; }
  QPushButton* call_button() const { return _call_btn; }
  QPushButton* put_button() const { return _put_btn; }
  QSpinBox* strike_field() const { return _strike; }
  QDoubleSpinBox* entry_field() const { return _entry; }
  QSpinBox* quantity_field() const { return _qty; }
  QPushButton* submit_button() const { return _submit; }
  QLabel* status_label() const { return _status; }
  const QString& status_variant() const { return _status_variant; }
  QTimer* spx_timer() const { return _timer; }
  // A stream request of this panel is in flight.
  bool spx_watch_running() const;

 Q_SIGNALS:
  void trade_submitted(const QString& signal_id);
  void spx_watched();

 private:
  // The submit button's steps; every refusal ends in the status line.
  void _on_submit();
  // A stream request ended: the label follows the cache again.
  void _poll_spx_done();
  // The label from the cache (the connection is up).
  void _show_cached_spx();
  void _select_right(const QString& right);
  struct Shared;
  void _set_status(const QString& text, const QString& variant);
  void _style_right_buttons();

  SettingsStore& _settings;
  WorkerThreads& _threads;
  const Clock& _clock;
  std::shared_ptr<Shared> _shared;
  SignalQueue* _queue = nullptr;
  MarketDataConnection* _data_conn = nullptr;
  QString _right = "CALL";
  QString _status_variant;

  QLineEdit* _symbol = nullptr;
  QLabel* _spx = nullptr;
  QDateEdit* _expiry = nullptr;
  QPushButton* _call_btn = nullptr;
  QPushButton* _put_btn = nullptr;
  QSpinBox* _strike = nullptr;
  QDoubleSpinBox* _entry = nullptr;
  QSpinBox* _qty = nullptr;
  QPushButton* _submit = nullptr;
  QLabel* _status = nullptr;
  QTimer* _timer = nullptr;
};

}  // namespace morvane::ui
