#pragma once
// The thread that submits the user's strategy selection: the dialog keeps the
// GUI thread free while the signal service's call (StrategySelection) waits.
// The worker touches no widget: its one result, empty when the service
// accepted, reaches the dialog through `finished`.
#include <QString>
#include <QThread>

#include <string>
#include <vector>

#include "signals/strategy_selection.h"

namespace morvane::ui {

class StrategySubmitWorker : public QThread {
  Q_OBJECT
 public:
  // `selection` must outlive the worker.
  StrategySubmitWorker(const StrategySelection& selection, std::vector<std::string> selected,
                       QObject* parent = nullptr);

 Q_SIGNALS:
  // Empty when the service accepted the selection, else the text to show.
  void finished(const QString& error);

 protected:
  void run() override;

 private:
  const StrategySelection& _selection;
  std::vector<std::string> _selected;
};

}  // namespace morvane::ui
