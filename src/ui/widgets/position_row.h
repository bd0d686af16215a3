#pragma once
// Rows of the dashboard's open-position and closed-trade lists. Each row is
// built once with a desktop line and a compact card in a stacked layout and
// then only updated in place; the list keeps one row per signal id.
#include <QFrame>
#include <QString>
#include <functional>
#include <vector>

#include "common/json.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace morvane::ui {

// What the list needs of a row, whatever its class.
class ListRow : public QFrame {
  Q_OBJECT
 public:
  ListRow(QString signal_id, int index, QWidget* parent);
  const QString& signal_id() const { return _signal_id; }
  virtual void update_data(const Json& data) = 0;
  void set_compact(bool compact);
  bool is_compact() const;
  int stripe_index() const { return _index; }
  virtual void _apply_style(int index);

 protected:
  QStackedLayout* _stack = nullptr;
  QString _signal_id;
  int _index = 0;
};

class PositionRow : public ListRow {
  Q_OBJECT
 public:
  PositionRow(const QString& signal_id, const Json& data, QWidget* parent = nullptr, int index = 0);
  void update_data(const Json& data) override;
  void set_feature_editor_enabled(bool enabled);
  void _apply_style(int index) override;

  // The widgets, for the dashboard's own checks and the tests.
  struct Desktop {
    QLabel *contract, *strategy, *qty, *entry, *mark, *pnl, *pnl_pct, *tp, *sl, *protection, *state, *age;
    QFrame* strategy_box;
    QPushButton *tp_btn, *sl_btn, *split_btn, *close_btn;
  };
  struct Compact {
    QLabel *contract, *strategy, *state, *pnl_pct, *qty, *entry, *mark, *pnl, *tp, *sl, *age;
    QPushButton *tp_btn, *sl_btn, *split_btn, *close_btn;
  };
  const Desktop& desktop() const { return _d; }
  const Compact& compact() const { return _c; }

 Q_SIGNALS:
  void close_requested(const QString& signal_id);
  void edit_tp_requested(const QString& signal_id);
  void edit_sl_requested(const QString& signal_id);
  void split_requested(const QString& signal_id);
  void chart_requested(const QString& signal_id);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void build_desktop(QWidget* page);
  void build_compact(QWidget* page);
  // Each button's click asks for its action on this row's signal.
  void wire(QPushButton* tp, QPushButton* sl, QPushButton* split, QPushButton* close);
  Desktop _d{};
  Compact _c{};
  bool _editor_enabled = false;
};

class ClosedTradeRow : public ListRow {
  Q_OBJECT
 public:
  ClosedTradeRow(const QString& signal_id, const Json& data, QWidget* parent = nullptr, int index = 0);
  void update_data(const Json& data) override;

  struct Desktop {
    QLabel *time, *contract, *strategy, *qty, *entry, *exit, *pnl, *pnl_pct, *reason;
  };
  struct Compact {
    QLabel *contract, *pnl, *time, *strategy, *entry, *exit, *pnl_pct, *reason;
  };
  const Desktop& desktop() const { return _d; }
  const Compact& compact() const { return _c; }

 private:
  Desktop _d{};
  Compact _c{};
};

enum class RowClass { Position, ClosedTrade };

class PositionList : public QFrame {
  Q_OBJECT
 public:
  explicit PositionList(RowClass row_class = RowClass::Position, const QString& empty_text = "No positions",
                        QWidget* parent = nullptr);

  void update_positions(const Json& positions);
  void set_compact(bool compact);
  void set_feature_editor_enabled(bool enabled);
  void clear();
  int row_count() const { return static_cast<int>(_rows.size()); }

  // Rows in display order.
  std::vector<ListRow*> rows() const;
  ListRow* row(const QString& signal_id) const;
  QLabel* empty_label() const { return _empty; }
  // Rows built so far, for checking that a refresh builds nothing.
  int rows_created() const { return _created; }

 Q_SIGNALS:
  void close_requested(const QString& signal_id);
  void edit_tp_requested(const QString& signal_id);
  void edit_sl_requested(const QString& signal_id);
  void split_requested(const QString& signal_id);
  void chart_requested(const QString& signal_id);

 private:
  ListRow* make_row(const QString& id, const Json& data, int index);
  void drop_row(ListRow* row);

  RowClass _row_class;
  QVBoxLayout* _layout = nullptr;
  QLabel* _empty = nullptr;
  std::vector<std::pair<QString, ListRow*>> _rows;  // display order
  bool _compact = false;
  bool _editor_enabled = false;
  int _created = 0;
};

}  // namespace morvane::ui
