#include "storage/wal_checkpointer.h"

#include <sqlite3.h>

#include <exception>

#include "common/logging.h"
#include "common/threads.h"

namespace morvane {

namespace {

const log::Logger& lg() {
  static const log::Logger logger = log::get("core.local_db");
  return logger;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::string db_path) : _db_path(std::move(db_path)) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> g(_m);
    _stop = true;
  }
  _cv.notify_all();
  if (_thread.joinable()) _thread.join();
  std::lock_guard<std::mutex> g(_pass_m);
  _close_own();
}

void WalCheckpointer::attach(sqlite3* conn) {
  {
    std::lock_guard<std::mutex> g(_m);
    _failed = false;
    _attached = true;
  }
  sqlite3_wal_hook(conn, &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::detach() {
  {
    std::lock_guard<std::mutex> g(_m);
    _requested = false;
    _attached = false;
  }
  std::lock_guard<std::mutex> g(_pass_m);
  _close_own();
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  return static_cast<WalCheckpointer*>(self)->_on_commit(db, name, pages);
}

// Called by SQLite after each commit of the served connection, with the
// database lock held: it only hands the work over, unless it cannot.
int WalCheckpointer::_on_commit(sqlite3* db, const char* name, int pages) {
  if (pages < CHECKPOINT_PAGES) return SQLITE_OK;
  bool in_place = pages >= INLINE_PAGES;
  {
    std::lock_guard<std::mutex> g(_m);
    if (_failed || _stop) in_place = true;
    if (!in_place && !_thread.joinable()) {
      try {
        _thread = start_thread("db-checkpoint", [this] { _loop(); });
      } catch (const std::exception& e) {
        MLOG_WARNING(lg(), "WAL checkpoint thread not started, commits checkpoint in place: {}", e.what());
        _failed = true;
        in_place = true;
      }
    }
    if (!in_place) _requested = true;
  }
  // What SQLite's automatic checkpoint does, on the committing connection.
  if (in_place) {
    sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }
  _cv.notify_all();
  return SQLITE_OK;
}

void WalCheckpointer::pass_now() {
  {
    std::lock_guard<std::mutex> g(_m);
    if (_failed || _stop) return;
  }
  std::lock_guard<std::mutex> g(_pass_m);
  _pass();
}

void WalCheckpointer::_loop() {
  std::unique_lock<std::mutex> lk(_m);
  while (true) {
    _cv.wait(lk, [this] { return _requested || _stop; });
    if (_stop) return;
    _requested = false;
    lk.unlock();
    {
      std::lock_guard<std::mutex> g(_pass_m);
      _pass();
    }
    lk.lock();
  }
}

void WalCheckpointer::_pass() {
  {
    // A request taken just before the served connection closed: nothing to do.
    std::lock_guard<std::mutex> g(_m);
    if (!_attached) return;
  }
  auto fail = [&](const std::string& why) {
    MLOG_WARNING(lg(), "Background WAL checkpoint failed, commits checkpoint in place: {}", why);
    _close_own();
    std::lock_guard<std::mutex> g(_m);
    _failed = true;
  };
  if (!_own) {
    sqlite3* conn = nullptr;
    // Never creates: the served connection made the file.
    int rc = sqlite3_open_v2(_db_path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
      sqlite3_close_v2(conn);
      return fail(why);
    }
    _own = conn;
    // The same syncs as the served connection's.
    sqlite3_exec(_own, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  int frames = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(_own, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  // Busy: another checkpoint runs (the maintenance one); the next commit asks again.
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return;
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(_own));
  MLOG_DEBUG(lg(), "WAL checkpoint on its own connection: {} of {} log pages in the file", copied, frames);
}

void WalCheckpointer::_close_own() {
  if (_own) sqlite3_close_v2(_own);
  _own = nullptr;
}

}  // namespace morvane
