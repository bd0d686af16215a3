#pragma once
// A position closer over the tracker fixture's connected bridge and database.
// The closer runs on the scenario's self-advancing clock, so its waits (35 s
// lock, 8 s + 12 s settle, 30 s fill) cost milliseconds. A scripted exit
// editor records what the partial close asks of it; a scripted queue says
// which executions run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/value_read.h"
#include "positions/position_closer.h"
#include "tracker_fixture.h"

namespace morvane::test {

struct EditCall {
  std::string side;
  std::string signal_id;
  double price = 0.0;
  Json row;  // the row as the editor found it
};

struct EditorScript {
  std::mutex m;
  std::vector<EditCall> calls;
  bool fail = false;
};

class ScriptedEditor : public ExitEditor {
 public:
  ScriptedEditor(LocalDB& db, std::shared_ptr<EditorScript> script) : _db(db), _script(std::move(script)) {}
  ExitEditResult add_tp(const std::string& signal_id, double price) override { return _call("tp", signal_id, price); }
  ExitEditResult add_sl(const std::string& signal_id, double price) override { return _call("sl", signal_id, price); }

 private:
  ExitEditResult _call(const std::string& side, const std::string& signal_id, double price) {
    auto row = _db.get_trade(signal_id);
    std::lock_guard<std::mutex> g(_script->m);
    _script->calls.push_back({side, signal_id, price, row ? *row : Json()});
    if (_script->fail) return {false, "scripted refusal"};
    return {true, ""};
  }
  LocalDB& _db;
  std::shared_ptr<EditorScript> _script;
};

// Executions that "run" until cancelled; a cancel runs `on_cancel` first.
class ScriptedQueue : public QueueView {
 public:
  double get_committed_funds() const override { return 0.0; }
  double reservation_for(const std::string&) const override { return 0.0; }
  std::size_t waiting_count() const override { return 0; }
  bool is_queued(const std::string&) const override { return false; }
  bool is_running(const std::string& id) const override {
    std::lock_guard<std::mutex> g(m);
    return running.count(id) != 0;
  }
  bool cancel_signal_by_id(const std::string& id, const std::string& initiator) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(m);
      cancels.push_back(id + ":" + initiator);
      hook = on_cancel;
    }
    if (hook) hook(id);
    std::lock_guard<std::mutex> g(m);
    running.erase(id);
    return true;
  }
  mutable std::mutex m;
  std::set<std::string> running;
  std::vector<std::string> cancels;
  std::function<void(const std::string&)> on_cancel;
};

class CloserTest : public TrackerTest {
 protected:
  CloserTest() {
    queue_slot.set(&queue);
    positions::CloserServices services;
    services.settings = settings.get();
    services.queue = &queue_slot;
    services.editors = [script = editor_script](IBBridge&, LocalDB& d) -> std::unique_ptr<ExitEditor> {
      return std::make_unique<ScriptedEditor>(d, script);
    };
    closer = std::make_unique<positions::PositionCloser>(*bridge, *db, locks, sc.clock, services);
  }
  ~CloserTest() override { queue_slot.clear_if(&queue); }

  std::vector<EditCall> edits() {
    std::lock_guard<std::mutex> g(editor_script->m);
    return editor_script->calls;
  }
  std::vector<broker::JournalEntry> sells() {
    return sc.orders_sent([](const broker::JournalEntry& e) { return e.order.action == "SELL"; });
  }
  // SELLs sent after the exits of the fixture's trades.
  std::vector<broker::JournalEntry> close_orders() {
    return sc.orders_sent([](const broker::JournalEntry& e) {
      return e.order.action == "SELL" && e.order.open_close == "C" && e.order.order_ref.empty();
    });
  }
  std::string reason(const std::string& id) { return value::text_of(row(id)["reject_reason"]); }
  int working_sells() {
    int n = 0;
    for (const auto& o : sc.exchange.working_orders())
      if (o.order.action == "SELL") ++n;
    return n;
  }
  double held(const broker::Contract& c) { return sc.exchange.position(c, TRACKER_ACCOUNT); }

  ScriptedQueue queue;
  QueueSlot queue_slot;
  std::shared_ptr<EditorScript> editor_script = std::make_shared<EditorScript>();
  std::unique_ptr<positions::PositionCloser> closer;
};

}  // namespace morvane::test
