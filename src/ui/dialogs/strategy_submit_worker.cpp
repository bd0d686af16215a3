/*
 * Runs one blocking submit on a thread of its own and emits the returned text, which Qt queues to
 * a receiver on the GUI thread.
 */
#include "ui/dialogs/strategy_submit_worker.h"

namespace morvane::ui {

StrategySubmitWorker::StrategySubmitWorker(const StrategySelection& selection, std::vector<std::string> selected,
                                           QObject* parent)
    : QThread(parent), _selection(selection), _selected(std::move(selected)) {
  setObjectName(QStringLiteral("strategy-submit"));
}

void StrategySubmitWorker::run() { Q_EMIT finished(QString::fromStdString(_selection.submit(_selected))); }

}  // namespace morvane::ui
