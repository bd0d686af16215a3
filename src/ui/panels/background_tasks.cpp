#include "ui/panels/background_tasks.h"

#include <QMetaObject>

namespace morvane::ui {

void Delivery::release() {
  std::lock_guard g(_m);
  _owner = nullptr;
}

bool Delivery::deliver(std::function<void()> apply) {
  std::lock_guard g(_m);
  if (!_owner) return false;
  // Queued to the owner: Qt drops it if the owner is destroyed before it runs.
  QMetaObject::invokeMethod(_owner, std::move(apply), Qt::QueuedConnection);
  return true;
}

}  // namespace morvane::ui
