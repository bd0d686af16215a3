#pragma once
// Moves the write-ahead log's pages into the database file on a thread of its
// own. The connection that serves every operation would otherwise do it
// inside whichever commit crossed the log's limit, holding the database lock
// through two file syncs, and every trade step behind that lock would wait.
// The checkpointer uses a connection of its own that only checkpoints: it
// never reads or writes a row, and the pages go over with the same syncs.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace morvane {

class WalCheckpointer {
 public:
  // The log's size, in pages, at which a checkpoint is asked for (SQLite's
  // own default), and the size at which a commit checkpoints in place
  // because the thread has not kept up.
  static constexpr int CHECKPOINT_PAGES = 1000;
  static constexpr int INLINE_PAGES = 4 * CHECKPOINT_PAGES;

  explicit WalCheckpointer(std::string db_path);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes the checkpoints of `conn` over (in place of its automatic ones).
  void attach(sqlite3* conn);
  // Before `conn` closes: waits for a pass in progress and closes the
  // checkpointer's own connection, so no file is held open across a rename.
  void detach();
  // One pass now, on the caller's thread and the checkpointer's connection,
  // without the database lock: a truncating checkpoint right after it only
  // copies and syncs what came in meanwhile.
  void pass_now();

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  int _on_commit(sqlite3* db, const char* name, int pages);
  void _loop();
  // One pass on the thread's connection, under _pass_m.
  void _pass();
  void _close_own();

  const std::string _db_path;
  std::mutex _m;  // the flags below
  std::condition_variable _cv;
  bool _requested = false;
  bool _stop = false;
  bool _failed = false;  // a pass could not run: commits checkpoint in place
  bool _attached = false;  // a served connection is open
  std::thread _thread;
  std::mutex _pass_m;  // the own connection
  sqlite3* _own = nullptr;
};

}  // namespace morvane
