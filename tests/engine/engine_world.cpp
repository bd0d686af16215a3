/*
 * Runs the real service set from app::build_services against a simulated exchange, a local
 * WebSocket server and a SQLite file, so a test can start, stop, crash and restart the program
 * while its surroundings stay in place. Signals go out through the server, the engine trades on
 * the exchange, and the results are read back from the server's received frames and through a
 * separate observer connection to the database. A SQLite file system wrapper makes database writes
 * fail on demand. The current run lives in _engine, whose replacement _engine_m guards; _m guards
 * the records of signals, alerts and lost acknowledgements.
 */
#include "engine/engine_world.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>

#include "app/services.h"
#include "bridge/ib_bridge.h"
#include "broker/client_factory.h"
#include "broker/sim_client.h"
#include "broker/sim_gateway.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"
#include "engine/manual_trade.h"
#include "engine/signal_queue.h"
#include "foundation/settings.h"
#include "mobile/remote_api.h"
#include "positions/expiry_guard.h"
#include "positions/position_tracker.h"
#include "signals/ws_client.h"
#include "storage/local_db.h"
#include "support/http_client.h"
#include "support/probe_client.h"
#include "support/qt_app.h"
#include "support/signed_signal.h"
#include "support/wait_until.h"
#include "support/ws_test_server.h"

namespace morvane::test {

namespace {
// One bound for all waits in this file: wait_for passes it on, and the direct wait_until calls use
// it too.
constexpr std::chrono::milliseconds WORLD_WAIT{60'000};
// Used in two places that have to agree: the port the simulated gateway listens on and the port
// the program is pinned to.
constexpr int PAPER_GATEWAY_PORT = 4002;

// 127.A.B.C of this process and world: parallel runs never share a listener.
std::string world_loopback_host() {
  // Counts the worlds of this process, so that two of them alive at once get different second
  // octets.
  static std::atomic<unsigned> worlds{0};
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned a = 1 + (pid / 65536 + worlds++) % 250;
  return "127." + std::to_string(a) + "." + std::to_string(pid / 256 % 256) + "." + std::to_string(pid % 256);
}
}  // namespace

// --- The database file under faults ---------------------------------------------------
// SQLite reaches the disk through this file system (the process default once
// a world exists). A watched database file's handles, all but the observer's,
// can be made to refuse writes (a full disk), or be cut off as a killed
// program's are: nothing such a handle writes lands, so the file stays as the
// kill left it (the observer's own connection keeps the WAL from being
// checkpointed away on the dead connection's close).
struct FaultFile;

// The state the fault handles of one database share. The mutex guards the set of open handles;
// fail_code is atomic because writes read it without the lock, and 0 lets them through.
struct WatchedDb {
  std::string path, canonical;
  std::mutex m;
  // Raw pointers into memory SQLite owns: v_open adds a handle once it is open, and f_close takes
  // it out before that memory goes back.
  std::set<FaultFile*> open;
  std::atomic<bool> killed{false};
  std::atomic<int> fail_code{0};
};

// Maps file names to watched databases and owns the SQLite file system that consults the map. The
// first instance() call registers that file system, so it has to come before the connections that
// are to be watched.
class WorldDbFaults {
 public:
  using Watched = WatchedDb;

  static WorldDbFaults& instance() {
    static WorldDbFaults* faults = new WorldDbFaults();  // outlives every connection
    return *faults;
  }

  // Keeps two spellings of the path, because SQLite opens files by the full name the file system
  // resolved, which differs where a directory is a symbolic link. weakly_canonical accepts a file
  // that does not exist yet; on an error the canonical path stays empty and find() skips it.
  std::shared_ptr<Watched> watch(const std::string& db_path) {
    auto w = std::make_shared<Watched>();
    w->path = db_path;
    std::error_code ec;
    w->canonical = std::filesystem::weakly_canonical(db_path, ec).string();
    std::lock_guard<std::mutex> g(_m);
    _watched.push_back(w);
    return w;
  }
  // Affects later opens only: handles already open hold their own reference to the shared state.
  void unwatch(const std::shared_ptr<Watched>& w) {
    std::lock_guard<std::mutex> g(_m);
    _watched.erase(std::remove(_watched.begin(), _watched.end(), w), _watched.end());
  }
  // Handles open now (the observer's) never fail.
  void exempt_open(Watched& w);
  // Every other handle open now, and those opened until revive(), is dead.
  void kill(Watched& w);
  // Clears the flag for handles opened from now on. Those that kill() marked stay dead.
  void revive(Watched& w) { w.killed = false; }

  // Matches by prefix, so that the side files belong to the database too: a watch on data/local.db
  // also catches data/local.db-wal and data/local.db-journal. The name is null for SQLite's
  // temporary files. An empty canonical path must be skipped, since an empty prefix would match
  // any name.
  std::shared_ptr<Watched> find(const char* name) {
    if (!name) return nullptr;
    const std::string n(name);
    std::lock_guard<std::mutex> g(_m);
    for (const auto& w : _watched)
      if (n.rfind(w->path, 0) == 0 || (!w->canonical.empty() && n.rfind(w->canonical, 0) == 0)) return w;
    return nullptr;
  }

 private:
  WorldDbFaults();
  std::mutex _m;
  std::vector<std::shared_ptr<Watched>> _watched;
  // SQLite keeps the address of this struct after registration, so it must not move or go away;
  // the instance is never destroyed.
  sqlite3_vfs _vfs{};
};

// SQLite allocates the memory and sees it as a sqlite3_file, so base must stay the first member
// for the casts to hold. The real file system's own handle sits directly behind this struct, and
// real points at it. watched is null for files nobody watches.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::shared_ptr<WatchedDb> watched;
  bool exempt;
  // Nothing clears this once set, so a connection from before a kill cannot write again when the
  // next run has begun.
  std::atomic<bool> dead;
};

void WorldDbFaults::exempt_open(Watched& w) {
  std::lock_guard<std::mutex> g(w.m);
  for (FaultFile* f : w.open) f->exempt = true;
}

void WorldDbFaults::kill(Watched& w) {
  std::lock_guard<std::mutex> g(w.m);
  w.killed = true;
  for (FaultFile* f : w.open)
    if (!f->exempt) f->dead = true;
}

namespace {

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
// The code a write of this handle fails with now (0: it goes through).
int refusal(sqlite3_file* file, int dead_code) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // Exemption comes first, so the observer escapes both kinds of fault. After it death outranks
  // fail_code: a killed handle keeps failing even while fail_code is 0.
  if (!f->watched || f->exempt) return 0;
  if (f->dead) return dead_code;
  return f->watched->fail_code.load();
}

int f_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // The real close runs even on a dead handle, so descriptors and locks are given back.
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->watched) {
    std::lock_guard<std::mutex> g(f->watched->m);
    f->watched->open.erase(f);
  }
  // Has to come after the guard's scope: this may be the last reference, and the mutex lives
  // inside the object it frees.
  f->watched.reset();
  // The object was built by placement new in SQLite's memory, so its destructor is called by hand
  // and nothing is deleted.
  f->~FaultFile();
  return rc;
}
// Reads are not refused, so a dead handle still sees the file's contents.
int f_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int f_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (int rc = refusal(f, SQLITE_IOERR_WRITE)) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = refusal(f, SQLITE_IOERR_TRUNCATE)) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
// Syncs fail on a dead handle only; fail_code applies to writes and truncates.
int f_sync(sqlite3_file* f, int flags) {
  if (reinterpret_cast<FaultFile*>(f)->dead) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
// Locks and unlocks go through on dead handles too; otherwise a killed program's connection could
// not release what it holds, and the observer or the next run would find the file locked.
int f_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int f_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int f_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int f_shm_lock(sqlite3_file* f, int off, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags); }
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int f_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int f_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// The leading 3 is the interface version: it tells SQLite that the shared-memory calls, which WAL
// needs, and the fetch pair are present. The entries are positional and follow the field order of
// sqlite3_io_methods.
const sqlite3_io_methods kFaultMethods = {3,           f_close,       f_read,        f_write,    f_truncate,
                                          f_sync,      f_size,        f_lock,        f_unlock,   f_check_reserved,
                                          f_control,   f_sector,      f_device,      f_shm_map,  f_shm_lock,
                                          f_shm_barrier, f_shm_unmap, f_fetch,       f_unfetch};

sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

// SQLite hands over szOsFile bytes; the wrapper is built at the front and the real file system
// opens its handle in the rest. While base.pMethods is null SQLite will not call xClose, so a
// failed open has to run the destructor here.
int v_open(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = new (file) FaultFile{};
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(FaultFile));
  f->real->pMethods = nullptr;
  const int rc = real_vfs(v)->xOpen(real_vfs(v), name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    f->~FaultFile();
    return rc;
  }
  f->base.pMethods = &kFaultMethods;
  // Names outside the watched databases get null here, and their handles then simply pass
  // everything on.
  f->watched = WorldDbFaults::instance().find(name);
  if (f->watched) {
    // kill() holds the same lock while it sets the flag and marks the set. A handle opened at that
    // moment therefore either reads the flag here or is already in the set to be marked; it cannot
    // slip between the two.
    std::lock_guard<std::mutex> g(f->watched->m);
    f->dead = f->watched->killed.load();
    f->watched->open.insert(f);
  }
  return rc;
}
// From here to v_time64 the calls go straight to the file system that was the default before.
// Faults act on open handles, not on names.
int v_delete(sqlite3_vfs* v, const char* n, int sync) { return real_vfs(v)->xDelete(real_vfs(v), n, sync); }
int v_access(sqlite3_vfs* v, const char* n, int flags, int* out) { return real_vfs(v)->xAccess(real_vfs(v), n, flags, out); }
int v_full(sqlite3_vfs* v, const char* n, int size, char* out) { return real_vfs(v)->xFullPathname(real_vfs(v), n, size, out); }
void* v_dlopen(sqlite3_vfs* v, const char* n) { return real_vfs(v)->xDlOpen(real_vfs(v), n); }
void v_dlerror(sqlite3_vfs* v, int n, char* out) { real_vfs(v)->xDlError(real_vfs(v), n, out); }
// Declares a function that returns a pointer to a function without arguments or result, which is
// the type xDlSym has.
void (*v_dlsym(sqlite3_vfs* v, void* h, const char* s))(void) { return real_vfs(v)->xDlSym(real_vfs(v), h, s); }
void v_dlclose(sqlite3_vfs* v, void* h) { real_vfs(v)->xDlClose(real_vfs(v), h); }
int v_random(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xRandomness(real_vfs(v), n, out); }
int v_sleep(sqlite3_vfs* v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); }
int v_time(sqlite3_vfs* v, double* out) { return real_vfs(v)->xCurrentTime(real_vfs(v), out); }
int v_last_error(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xGetLastError(real_vfs(v), n, out); }
int v_time64(sqlite3_vfs* v, sqlite3_int64* out) { return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out); }

}  // namespace

WorldDbFaults::WorldDbFaults() {
  // Must be looked up before the registration below; afterwards the default would be this wrapper,
  // which would forward to itself.
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // Version 2 covers xCurrentTimeInt64 and leaves out the system call overrides that version 3
  // adds.
  _vfs.iVersion = 2;
  // Room for both handles in one allocation. If FaultFile took 56 bytes and the real handle 120,
  // SQLite would allocate 176 and v_open would place the real one at offset 56.
  _vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real->szOsFile;
  _vfs.mxPathname = real->mxPathname;
  _vfs.zName = "morvane_world_faults";
  _vfs.pAppData = real;
  _vfs.xOpen = v_open;
  _vfs.xDelete = v_delete;
  _vfs.xAccess = v_access;
  _vfs.xFullPathname = v_full;
  _vfs.xDlOpen = v_dlopen;
  _vfs.xDlError = v_dlerror;
  _vfs.xDlSym = v_dlsym;
  _vfs.xDlClose = v_dlclose;
  _vfs.xRandomness = v_random;
  _vfs.xSleep = v_sleep;
  _vfs.xCurrentTime = v_time;
  _vfs.xGetLastError = v_last_error;
  _vfs.xCurrentTimeInt64 = v_time64;
  // The 1 makes this the default, so connections that name no file system of their own go through
  // it.
  sqlite3_vfs_register(&_vfs, 1);
}

// One program run: the services the program builds, and the closes the
// window's buttons started.
struct EngineWorld::Engine {
  explicit Engine(double start_epoch)
      : link_clock(VirtualClock::Options{.auto_advance = false, .start_epoch = start_epoch}) {}

  // The services hold a pointer to this clock. Members are destroyed in reverse order, so it has
  // to stay declared before them.
  VirtualClock link_clock;  // the signal link's own, manual
  std::unique_ptr<app::Services> services;
  // _release_engine joins these before the Engine is destroyed: destroying a thread that is still
  // joinable ends the process.
  std::vector<std::thread> closes;
  int phone_port = 0;  // 0: the phone server not started
  std::string phone_token;
};

// The order matters: the defaults come before the test's own settings, the database watch before
// the first connection, and the invariants before the engine and the checker thread.
EngineWorld::EngineWorld(EngineWorldOptions options) : _opt(std::move(options)), _sc(_opt.clock, _opt.sim) {
  ensure_qt_app();
  const std::string root = make_temp_dir("world");
  _settings = std::make_unique<Settings>(root + "/settings", _secrets, system_clock());
  // The same constant that make_signal signs with.
  _settings->set("hmac_key", SIGNAL_KEY);
  _settings->set("device_token", "tok-world");
  _settings->set("app_version", "1.0.1");
  _settings->set("tp_enabled", true);
  _settings->set("sl_enabled", true);
  _settings->set("feature_manual_trade", true);
  // Exits a test can reach by moving the quote: +20 % and -40 % of the fill.
  _settings->set("tp_mode", "%");
  // With a fill at 10.00, these values put the profit exit at 12.00 and, below, the stop at 6.00.
  _settings->set("tp_value", 20.0);
  _settings->set("sl_mode", "%");
  _settings->set("sl_value", 40.0);
  _server = std::make_unique<WsTestServer>();
  _server->set_greeting({R"({"type": "welcome"})"});

  // With the other link _gateway stays null, and restart_gateway then works on the exchange's
  // ports instead.
  if (_opt.link == BrokerLink::wire) {
    // The paper gateway's own port, so the mode guard lets orders through, on
    // a loopback address of this world's own beside other runs.
    _gateway_host = world_loopback_host();
    _probe = std::make_shared<ProbeControl>();
    broker::GatewayOptions g;
    _gateway = std::make_unique<broker::SimGateway>(_sc.exchange, g);
    EXPECT_EQ(_gateway->listen(_gateway_host, PAPER_GATEWAY_PORT), PAPER_GATEWAY_PORT)
        << "cannot listen on " << _gateway_host;
    _gateway->start();
    // _build_engine gives the program a port but no host, so the probe has to steer its connects
    // to this world's address.
    _probe->redirect_connects(_gateway_host);
  }
  // Applied after the defaults above, so a test's own values win.
  for (const auto& [k, v] : _opt.settings.items()) _settings->set(k, v);

  _db_path = root + "/data/local.db";
  // Has to precede the observer: a handle is tied to its watch when it is opened, not later.
  _db_watch = WorldDbFaults::instance().watch(_db_path);
  _observer = std::make_unique<LocalDB>(_db_path, *_settings, _sc.clock);
  // Goes by the handles open at this moment, so it must follow the observer's opening and precede
  // the engine's start; otherwise the observer would fail along with the program, or the program
  // would be spared.
  WorldDbFaults::instance().exempt_open(*_db_watch);
  InvariantHooks hooks;
  hooks.settings = _settings.get();
  // The hooks may run on the checker thread while the engine is being replaced, hence the lock and
  // the null checks. During a start or a stop _engine_up is false, and the link counts as down.
  hooks.link_up = [this] {
    std::lock_guard<std::mutex> g(_engine_m);
    return _engine_up.load() && _engine && _engine->services && _engine->services->ib->is_ready();
  };
  // True while a close or an edit holds the position's lock. Without an engine nothing can be
  // changing.
  hooks.changing = [this](const std::string& id) {
    std::lock_guard<std::mutex> g(_engine_m);
    if (!_engine || !_engine->services) return false;
    const positions::PositionLocks& locks = _engine->services->locks;
    return locks.close.held(id) || locks.edit.held(id);
  };
  hooks.critical_alerts = [this] { return critical_alerts(); };
  hooks.tracker_started_at = [this] {
    std::lock_guard<std::mutex> g(_m);
    return _tracker_started;
  };
  hooks.acks = [this] { return acks(); };
  _inv = std::make_unique<Invariants>(_sc.exchange, *_observer, _sc.clock, hooks, _opt.invariants);

  if (_opt.start) start_engine();
  // Comes last because the loop uses _inv from its first pass.
  if (_opt.check_continuously) _checker = std::thread([this] { _checker_loop(); });
}

EngineWorld::~EngineWorld() {
  {
    // Set under the mutex the loop waits with, so that the stop cannot fall between its test of
    // the flag and its going to sleep and leave the notification unheard.
    std::lock_guard<std::mutex> g(_checker_m);
    _checker_stop = true;
  }
  _checker_cv.notify_all();
  if (_checker.joinable()) _checker.join();
  // After the checker, whose hooks look into the engine, and before the gateway, so the orderly
  // shutdown still has a broker to talk to.
  stop_engine();
  if (_gateway) _gateway->stop();
  // The invariants hold a reference to the observer, so they go first.
  _inv.reset();
  _observer.reset();
  WorldDbFaults::instance().unwatch(_db_watch);
  // WORLD_DUMP=1: the engine's log of a failed test; WORLD_DUMP=all: of every test.
  const char* dump = std::getenv("WORLD_DUMP");
  if (dump && (::testing::Test::HasFailure() || std::string(dump) == "all"))
    for (const auto& l : _logs.handler().lines()) std::fprintf(stderr, "%s\n", l.c_str());
}

// These accessors need a running engine and do not check for one. The references belong to the
// current run: fetch them again after a stop, crash or restart.
LocalDB& EngineWorld::db() { return *_engine->services->db; }
IBBridge& EngineWorld::bridge() { return *_engine->services->ib; }
SignalQueue& EngineWorld::queue() { return *_engine->services->queue; }
positions::PositionTracker& EngineWorld::tracker() { return *_engine->services->tracker; }
positions::PositionCloser& EngineWorld::closer() { return *_engine->services->closer; }
positions::PositionSplitter& EngineWorld::splitter() { return *_engine->services->splitter; }
positions::ExpiryGuard& EngineWorld::expiry_guard() { return *_engine->services->expiry; }

// --- Engine lifecycle ----------------------------------------------------------------------

void EngineWorld::_build_engine() {
  Clock& clock = _sc.clock;
  // The link's clock starts at the world's current time, so a later run begins where the world has
  // got to, not at its first epoch.
  auto e = std::make_unique<Engine>(clock.now());
  app::ServicesOptions o;
  o.settings = _settings.get();
  o.clock = &clock;
  o.db_path = _db_path;
  if (_opt.link == BrokerLink::wire)
    o.broker_client = [this, &clock] { return std::make_unique<ProbeClient>(broker::make_tws_client(clock), _probe); };
  else
    o.broker_client = [this] { return std::make_unique<broker::SimClient>(_sc.exchange); };
  // The paper gateway's own port, so the mode guard lets orders through.
  o.pinned_port = PAPER_GATEWAY_PORT;
  o.link.base_url = _server->base();
  o.link.device_id = [] { return std::string("dev-world"); };
  // Stays valid when the Engine is handed over below: moving the unique_ptr does not move the
  // object.
  o.link.clock = &e->link_clock;
  o.link.max_tick_ms = 5;
  o.start_updater = false;  // no update service in the world
  o.phone_server_host = "127.0.0.1";
  // Belongs to the world, so successive runs are given the same slot.
  o.queue_slot = &_slot;
  // The world has no market-data or manual trading connection: the engine
  // never needs one.
  o.make_market_data = [](MarketDataConnection::PortGetter, market_data_cache::Cache&) { return std::unique_ptr<MarketDataConnection>(); };
  o.make_manual_trade = [](equity::ManualTradeConnection::PortGetter) {
    return std::unique_ptr<equity::ManualTradeConnection>();
  };
  e->services = app::build_services(o);
  // Both callbacks are set before start() runs the services. An issue becomes a critical alert
  // only once the program has given up on it; earlier reports are dropped.
  e->services->on_protection_issue = [this](const Json& row, const std::string&, const std::string&, bool gave_up) {
    if (!gave_up) return;
    std::lock_guard<std::mutex> g(_m);
    _alerts.insert(row.value("signal_id", ""));
  };
  // A counter and not a flag: callers note its value, trigger something, and wait until it has
  // grown.
  e->services->on_recovery_done = [this](const positions::RecoveryResult&) { ++_recovery_runs; };
  {
    // Published only when complete, so a hook sees either no engine or one with its services
    // built.
    std::lock_guard<std::mutex> g(_engine_m);
    _engine = std::move(e);
  }
}

// Does nothing while a run is up. It returns after the signal link, the broker link and the first
// recovery are through; a wait that fails marks the test failed but does not end the start.
void EngineWorld::start_engine() {
  if (_engine_up) return;
  _build_engine();
  app::Services& s = *_engine->services;
  // Read before start(), because the recovery can finish while the waits below are still looking
  // at the links.
  const int runs = _recovery_runs.load();
  s.start();
  {
    std::lock_guard<std::mutex> g(_m);
    _tracker_started = _sc.clock.monotonic();
  }
  EXPECT_TRUE(wait_until([&] { return s.ws->is_connected(); }, WORLD_WAIT)) << "signal link did not connect";
  // A gateway that is frozen at start-up times the first connect out; the
  // bridge's reconnect loop then gets there.
  EXPECT_TRUE(wait_connected()) << "broker did not connect";
  // Set only now, so link_up answers false throughout the start. broker_ready leaves this flag
  // out, as wait_connected above depends on it before the flag is set.
  _engine_up = true;
  // The program's first recovery (after the start or the connect) runs
  // before the world goes on.
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the start";
  wait_recovery_idle();
}

void EngineWorld::stop_engine() {
  if (!_engine) return;
  {
    // Lowered before the services stop, so the invariants see the link as down for the whole
    // shutdown.
    std::lock_guard<std::mutex> g(_engine_m);
    _engine_up = false;
  }
  Engine& e = *_engine;
  // What the queue still holds or runs when the stop begins may lose its
  // acknowledgement with the link; everything else had its own sent.
  std::set<std::string> running;
  for (const auto& id : signals_sent())
    if (e.services->queue->is_queued(id) || e.services->queue->is_running(id)) running.insert(id);
  // The program's orderly shutdown. The budget stands in for the later
  // steps' real-time waits too: an entry cancelled at shutdown finishes its
  // cancel and fill check (up to 15 s, then the dead-order check) against a
  // live broker and its acknowledgement still goes out.
  app::StopOptions stop;
  stop.queue_budget = 60.0;
  e.services->stop(stop);
  // What was still running here has no acknowledgement to send any more.
  _note_acks_lost(running);
  _release_engine();
}

// Records those of the given ids that no acknowledgement arrived for: with ids a and b and one for
// a, only b is kept. acks() takes _m itself, so it has to be called before the lock here.
void EngineWorld::_note_acks_lost(const std::set<std::string>& ids) {
  std::set<std::string> acked;
  for (const auto& a : acks()) acked.insert(a.value("signal_id", ""));
  std::lock_guard<std::mutex> g(_m);
  for (const auto& id : ids)
    if (!acked.count(id)) _ack_lost_at_stop.insert(id);
}

void EngineWorld::_release_engine() {
  // The background closes use the services, so they are joined while the engine still exists, and
  // without _engine_m, which they may need themselves.
  for (auto& t : _engine->closes)
    if (t.joinable()) t.join();
  std::unique_ptr<Engine> gone;
  {
    std::lock_guard<std::mutex> g(_engine_m);
    // Only the pointer changes hands under the lock. The slow teardown follows outside it, so
    // hooks on other threads get their answer at once and find no engine.
    gone = std::move(_engine);
  }
  // Executions still in flight end against the disconnected bridge.
  gone.reset();
}

// The second run gets the same settings, database file and exchange, and so finds what the first
// one left.
void EngineWorld::restart_program() {
  stop_engine();
  start_engine();
}

// Order is what makes this a crash: the faults come before any shutdown step, and the ports reopen
// only when the old program is gone, so it cannot reconnect while dying.
void EngineWorld::crash_program() {
  if (!_engine) return;
  {
    std::lock_guard<std::mutex> g(_engine_m);
    _engine_up = false;
  }
  // The moment of the kill: the program's database handles die and both its
  // links are cut; what it acknowledges from here never arrives.
  const std::size_t from = _server->received().size();
  WorldDbFaults::instance().kill(*_db_watch);
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::refuse);
  _sc.exchange.drop_all_clients();
  {
    std::lock_guard<std::mutex> g(_m);
    // Left open-ended because the dying program may still send frames; the end is filled in after
    // the release. With 12 frames at the kill and 15 afterwards, acks() skips indexes 12 to 14,
    // and index 15 belongs to the next run.
    _dead_frames.push_back({from, std::numeric_limits<std::size_t>::max()});
  }
  // Unlike an orderly stop, this counts each signal sent so far that has no acknowledgement. The
  // dead range is already in place, so a late one does not count as arrived.
  const auto sent = signals_sent();
  _note_acks_lost({sent.begin(), sent.end()});
  // The dead program's threads end without the orderly shutdown's waits, so
  // none of them outlives it; with every link cut, nothing they do lands.
  Engine& e = *_engine;
  app::StopOptions stop;
  stop.queue_budget = 0.0;
  stop.ack_budget = 0.0;
  e.services->stop(stop);
  _release_engine();
  {
    std::lock_guard<std::mutex> g(_m);
    _dead_frames.back().second = _server->received().size();
  }
  // Only after the old handles are closed; without it the next run's handles would be dead from
  // the moment they open.
  WorldDbFaults::instance().revive(*_db_watch);
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::accept);
}

// Takes the SQLite result code that writes should fail with, for example SQLITE_FULL for a full
// disk. It holds for handles open now and later, the observer's aside, until it is called again
// with 0.
void EngineWorld::fail_db_writes(int code) { _db_watch->fail_code = code; }

bool EngineWorld::broker_ready() const {
  std::lock_guard<std::mutex> g(_engine_m);
  return _engine && _engine->services->ib->is_ready();
}

bool EngineWorld::wait_connected() {
  return wait_for([&] { return broker_ready(); });
}

// Without an engine there is nothing to wait for, which counts as idle.
bool EngineWorld::wait_recovery_idle() {
  if (!_engine) return true;
  app::Services& s = *_engine->services;
  return wait_for([&] { return s.recovery_idle(); });
}

positions::RecoveryResult EngineWorld::run_recovery() { return _engine->services->run_recovery_now(); }

// Returns without waiting for the link to come back. ASSERT_TRUE leaves the function on failure,
// so the return type has to stay void.
void EngineWorld::begin_gateway_restart(double seconds) {
  ASSERT_TRUE(_gateway) << "a restart that does not wait needs the wire link's gateway";
  _gateway->restart(seconds);
}

void EngineWorld::restart_gateway(double seconds) {
  // Taken before the break, so a recovery that ends before the waits begin is still noticed.
  const int runs = _recovery_runs.load();
  if (_gateway) {
    begin_gateway_restart(seconds);
  } else {
    for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::refuse);
    _sc.exchange.drop_all_clients();
    // Not through exchange.after(): with every client gone nothing pumps the
    // exchange, so the ports would stay shut.
    run_for(seconds);
    for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::accept);
  }
  // Waits until the break has shown itself; otherwise wait_connected could be satisfied by the old
  // connection. The recovery count covers a drop and reconnect so quick that no poll saw the
  // bridge down.
  EXPECT_TRUE(wait_for([&] { return !bridge().is_ready() || _recovery_runs.load() > runs; }));
  EXPECT_TRUE(wait_connected()) << "broker did not come back after the gateway restart";
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the reconnect";
  wait_recovery_idle();
}

// Ports shut first, then the clients dropped; the other way round the bridge could reconnect in
// between. The ports stay shut until restore().
void EngineWorld::disconnect() {
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::refuse);
  _sc.exchange.drop_all_clients();
  EXPECT_TRUE(wait_for([&] { return !bridge().is_ready(); }));
}

void EngineWorld::restore() {
  // Counted before the ports open, since the reconnect and its recovery may start at once.
  const int runs = _recovery_runs.load();
  for (int p : SCAN_ORDER) _sc.exchange.set_port(p, broker::PortMode::accept);
  EXPECT_TRUE(wait_connected());
  EXPECT_TRUE(wait_for([&] { return _recovery_runs.load() > runs; })) << "no recovery after the reconnect";
  wait_recovery_idle();
}

// --- Market and signals ----------------------------------------------------------------

broker::Contract EngineWorld::spxw(double strike, const std::string& right) { return _sc.spxw(strike, right); }

void EngineWorld::quote(const broker::Contract& contract, double bid, double ask) { _sc.quote(contract, bid, ask); }

// Stamped with the world's time at this call, so a signal that is held back has aged by the time
// it is sent.
Json EngineWorld::make_signal(const std::string& id, const Json& overrides) {
  return signed_signal(id, _sc.clock.now(), _sc.exchange.today(), SIGNAL_KEY, overrides);
}

// The id is recorded before the frame leaves, so an acknowledgement cannot arrive for a signal
// that signals_sent() does not know yet.
std::string EngineWorld::send_signal(const Json& signal) {
  const std::string id = signal.value("signal_id", "");
  const std::string frame = Json{{"type", "signal"}, {"payload", signal}}.dump();
  {
    std::lock_guard<std::mutex> g(_m);
    _sent.push_back(id);
    _frames[id] = frame;
  }
  _server->send(frame);
  return id;
}

// Sends the stored text unchanged, and does not list the id a second time. An id without a stored
// frame, such as one from manual_trade, is ignored.
void EngineWorld::resend_signal(const std::string& signal_id) {
  std::string frame;
  {
    std::lock_guard<std::mutex> g(_m);
    auto it = _frames.find(signal_id);
    if (it == _frames.end()) return;
    frame = it->second;
  }
  _server->send(frame);
}

std::string EngineWorld::send_signal(const std::string& id, const Json& overrides) {
  return send_signal(make_signal(id, overrides));
}

std::vector<std::string> EngineWorld::signals_sent() const {
  std::lock_guard<std::mutex> g(_m);
  return _sent;
}

std::vector<Json> EngineWorld::acks() {
  std::vector<Json> out;
  std::vector<std::pair<std::size_t, std::size_t>> dead;
  {
    std::lock_guard<std::mutex> g(_m);
    dead = _dead_frames;
  }
  const auto frames = _server->received();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A killed program's last frames never left it.
    if (std::any_of(dead.begin(), dead.end(), [i](const auto& d) { return i >= d.first && i < d.second; })) continue;
    const auto& f = frames[i];
    // Parsed without exceptions: malformed text gives a discarded value, which is not an object
    // and is passed over.
    Json m = Json::parse(f, nullptr, false);
    if (m.is_object() && m.value("type", "") == "ack") out.push_back(m);
  }
  return out;
}

// If a signal was acknowledged more than once, the latest in order of arrival is returned.
std::optional<Json> EngineWorld::ack_of(const std::string& signal_id) {
  std::optional<Json> last;
  for (auto& a : acks())
    if (a.value("signal_id", "") == signal_id) last = a;
  return last;
}

bool EngineWorld::wait_ack(const std::string& signal_id) {
  return wait_for([&] { return ack_of(signal_id).has_value(); });
}

// Goes straight into the engine's queue and not through the server. The id still joins the sent
// list before the submit, so the final check covers manual trades as well.
std::string EngineWorld::manual_trade(double strike, const std::string& right, double entry_price, int quantity) {
  Json s = build_manual_signal(*_settings, "SPXW", right, strike, _sc.exchange.today(), entry_price, quantity,
                               "option", 120, _sc.clock);
  const std::string id = s.value("signal_id", "");
  {
    std::lock_guard<std::mutex> g(_m);
    _sent.push_back(id);
  }
  submit_manual_trade(&queue(), s);
  return id;
}

// --- Rows and waits ------------------------------------------------------------------

std::optional<Json> EngineWorld::trade(const std::string& signal_id) {
  auto r = _observer->execute_fetchone("SELECT * FROM trade_log WHERE signal_id = ?", {signal_id});
  if (!r) return std::nullopt;
  return *r;
}

std::vector<Json> EngineWorld::open_trades() { return _observer->get_open_trades(); }

int EngineWorld::trades_today() { return _observer->count_trades_today(); }

// In LIKE a bare underscore matches any character; the escape makes it literal, so recovered_1 is
// found and recoveredX1 is not. Rows whose state does not count as a trade are left out.
std::set<std::string> EngineWorld::adopted_trades() {
  std::set<std::string> out;
  // Adoption's ids are "recovered_" and a digest of the contract.
  const auto rows = _observer->execute_fetchall(
      "SELECT signal_id, state FROM trade_log WHERE signal_id LIKE 'recovered!_%' ESCAPE '!'");
  for (const auto& row : rows) {
    const std::string state = row.value("state", "");
    const auto& counted = trade_states::COUNTED_AS_TRADE_STATES;
    if (std::find(std::begin(counted), std::end(counted), state) != std::end(counted))
      out.insert(row.value("signal_id", ""));
  }
  return out;
}

// A missing row reads as "none", so callers can compare it like any other state.
std::string EngineWorld::state_of(const std::string& signal_id) {
  auto r = trade(signal_id);
  return r ? r->value("state", "none") : "none";
}

// Gives up early: waiting for "open" on a row that has become "rejected" returns false at the next
// poll instead of using up the whole wait.
bool EngineWorld::wait_state(const std::string& signal_id, const std::string& state) {
  // A row that ended in another state will not reach it.
  std::string seen;
  wait_for([&] {
    seen = state_of(signal_id);
    return seen == state || ((seen == "closed" || seen == "cancelled" || seen == "rejected") && seen != state);
  });
  return seen == state;
}

bool EngineWorld::wait_for(const std::function<bool()>& pred) { return wait_until(pred, WORLD_WAIT); }

// From a monotonic time of 100, run_for(5) waits until the clock reads 105. It does not set the
// clock, and the usual wait bound applies here too.
void EngineWorld::run_for(double seconds) {
  // Monotonic: a step of the wall clock neither stretches nor cuts the run.
  const double until = _sc.clock.monotonic() + seconds;
  wait_for([&] { return _sc.clock.monotonic() >= until; });
}

// --- The window's position entry points --------------------------------------------------

positions::CloseResult EngineWorld::close(const std::string& signal_id, const std::string& method) {
  return closer().close_single(signal_id, method);
}

Json EngineWorld::phone_post(const std::string& path, const Json& body) {
  Engine& e = *_engine;
  // The port is kept in the Engine, so after a restart the first call starts the server again with
  // a new port and token. The port setting has to be written before the server starts.
  if (e.phone_port == 0) {
    const int port = free_port();
    _settings->set("remote_api_port", port);
    e.phone_token = mobile::regenerate_token(*_settings);
    const auto started = e.services->remote_api->start();
    EXPECT_TRUE(started.started) << started.error;
    EXPECT_TRUE(wait_until([&] { return http_request(port, "GET", "/healthz").status == 200; }, WORLD_WAIT))
        << "the phone server did not answer";
    e.phone_port = port;
  }
  const HeaderList headers{{"Authorization", "Bearer " + e.phone_token}, {"Content-Type", "application/json"}};
  const HttpResult r = http_request(e.phone_port, "POST", path, headers, body.dump());
  // Status 0 means no HTTP answer came, and gives a null Json; an error reply comes back with its
  // status and body.
  if (r.status == 0) return Json();
  return Json{{"status", r.status}, {"body", r.json()}};
}

// The raw closer pointer is good for the thread's life because _release_engine joins it first. The
// result is dropped. The list has no lock, so do not start background work from two threads at
// once.
void EngineWorld::close_in_background(const std::string& signal_id, const std::string& method) {
  Engine& e = *_engine;
  e.closes.emplace_back([closer = e.services->closer.get(), signal_id, method] { closer->close_single(signal_id, method); });
}

// The action gets the world and uses whatever run is current, which stays in place until this
// thread is joined. done runs on the same background thread and may be left empty.
void EngineWorld::act_in_background(std::function<Json(EngineWorld&)> action, std::function<void(const Json&)> done) {
  _engine->closes.emplace_back([this, action = std::move(action), done = std::move(done)] {
    const Json r = action(*this);
    if (done) done(r);
  });
}

positions::PartialCloseResult EngineWorld::close_partial(const std::string& signal_id, int qty,
                                                         const std::string& method) {
  return closer().close_partial(signal_id, qty, method);
}

positions::CloseAllResult EngineWorld::close_all(bool kill_switch) { return closer().close_all(kill_switch); }

positions::PositionEditor& EngineWorld::editor() {
  EXPECT_TRUE(_engine->services->position_editor) << "the program built no position editor";
  return *_engine->services->position_editor;
}

positions::EditResult EngineWorld::edit_tp(const std::string& signal_id, double price) {
  return editor().update_tp(signal_id, price);
}
positions::EditResult EngineWorld::edit_sl(const std::string& signal_id, double price) {
  return editor().update_sl(signal_id, price);
}
positions::EditResult EngineWorld::remove_tp(const std::string& signal_id) {
  return editor().remove_tp(signal_id);
}
positions::EditResult EngineWorld::remove_sl(const std::string& signal_id) {
  return editor().remove_sl(signal_id);
}

positions::SplitResult EngineWorld::split(const std::string& signal_id,
                                          const std::vector<positions::SplitPart>& parts) {
  return splitter().split_position(signal_id, parts);
}

bool EngineWorld::cancel_signal(const std::string& signal_id) {
  return queue().cancel_signal_by_id(signal_id, "user_desktop");
}

// --- Invariants ------------------------------------------------------------------------

void EngineWorld::_checker_loop() {
  // The lock is held only for the wait, so the destructor can set the stop flag while a check
  // runs. The flag is tested again after the wait, so a wake-up for the stop does not begin
  // another check.
  while (!_checker_stop) {
    {
      // A wait on the clock that the stop can cut short.
      std::unique_lock<std::mutex> lk(_checker_m);
      _sc.clock.wait_for(lk, _checker_cv, _opt.check_period_sec, [&] { return _checker_stop.load(); });
    }
    if (_checker_stop) break;
    _inv->check_now();
  }
}

// Checks once more first, so that the returned list, which covers the whole run, includes the
// present state.
std::vector<std::string> EngineWorld::violations() {
  auto now = _inv->check_now();
  auto all = _inv->seen();
  (void)now;
  return all;
}

// Lists each order the exchange reports, whatever its status, one per line.
std::string EngineWorld::describe_orders() {
  std::string out;
  for (const auto& o : _sc.exchange.orders())
    out += std::to_string(o.order.order_id) + " " + o.order.action + " " + o.order.order_type + " " +
           text::py_float(o.order.total_quantity) + " filled " + text::py_float(o.filled) + " " + o.status +
           " ref=" + o.order.order_ref + " oca=" + o.order.oca_group + " con=" + std::to_string(o.contract.con_id) +
           "\n";
  return out;
}

std::set<std::string> EngineWorld::acks_lost_at_stop() const {
  std::lock_guard<std::mutex> g(_m);
  return _ack_lost_at_stop;
}

// Passes the ids whose acknowledgement a stop or crash cost beside all ids sent, so the check can
// tell those cases from the rest.
std::vector<std::string> EngineWorld::final_violations() {
  return _inv->check_final(signals_sent(), acks_lost_at_stop());
}

// Needs a running engine. Runs one recovery and then lets four poll intervals pass on the world's
// clock; an interval of 2 seconds would make that 8.
void EngineWorld::settle() {
  run_recovery();
  run_for(4 * positions::POLL_INTERVAL);
}

// Returns a copy made under the lock, because the engine's callback can add to the set while the
// checker reads it through its hook.
std::set<std::string> EngineWorld::critical_alerts() const {
  std::lock_guard<std::mutex> g(_m);
  return _alerts;
}

}  // namespace morvane::test
