// The real program, started as its own process, for what only the whole
// binary shows: the command line, the exit codes, the instance lock across
// processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QStandardPaths>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "main/program.h"
#include "main/supervisor.h"
#include "platform/instance_lock.h"
#include "platform/show_window.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A code of -1 means that there was no normal exit: the process timed out, crashed or could not be
// started. After a timeout err stays empty.
struct ProgramRun {
  int code = -1;
  std::string err;
};

// Gives each test its own data folder and home, so a run does not touch the user's settings, lock
// or logs. The constructor creates only the home; tests that put files into data must create that
// folder first.
class Program {
 public:
  Program() : root(test::make_temp_dir("program")), data(root + "/Morvane") { fs::create_directories(root + "/home"); }

  // Started on `platform`; `display` for the xcb platform.
  std::unique_ptr<QProcess> start(const QStringList& args, const QString& platform = "offscreen",
                                  const QString& display = {}) {
    auto p = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(root));
    env.insert("HOME", QString::fromStdString(root + "/home"));
    env.insert("QT_QPA_PLATFORM", platform);
    // A DISPLAY inherited from the test's environment would let the child reach a real screen, so
    // it is removed unless one was asked for.
    if (display.isEmpty())
      env.remove("DISPLAY");
    else
      env.insert("DISPLAY", display);
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // the keyring fails at once; secrets use the file
    p->setProcessEnvironment(env);
    // start() returns before the process is up. A test that wants to send a signal must first wait
    // for output that shows how far the program has come.
    p->start(MORVANE_PROGRAM_PATH, args);
    return p;
  }

  ProgramRun run(const QStringList& args, const QString& platform = "offscreen") {
    auto p = start(args, platform);
    return finish(*p);
  }

  static ProgramRun finish(QProcess& p) {
    ProgramRun r;
    // The second wait, after kill(), collects the process so that the QProcess is not destroyed
    // while its child still runs.
    if (!p.waitForFinished(60'000)) {
      p.kill();
      p.waitForFinished();
      return r;
    }
    // exitCode() has no meaning after a death by signal, so that case is turned into -1. A test
    // that expects 0 or 1 after SIGTERM therefore also shows that the program handled the signal.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = p.readAllStandardError().toStdString();
    return r;
  }

  std::string root, data;
};

// Reads a running program's standard error until `text` shows up.
bool wait_for_output(QProcess& p, const std::string& text, std::string& seen) {
  // Output is gathered in seen, because a read consumes it and the text may arrive in pieces. A
  // later finish() returns only what came afterwards, which is why callers join the two.
  return test::wait_until([&] {
    p.waitForReadyRead(100);
    seen += p.readAllStandardError().toStdString();
    return seen.find(text) != std::string::npos;
  });
}

// A private virtual X server; empty display() when Xvfb is not installed.
class XServer {
 public:
  XServer() {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) return;
    // With -displayfd 1 the server picks a free display number itself and writes it to standard
    // output once it is ready, so parallel runs do not clash over a fixed number.
    _x.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    std::string out;
    test::wait_until([&] {
      _x.waitForReadyRead(100);
      out += _x.readAllStandardOutput().toStdString();
      return out.find('\n') != std::string::npos;
    });
    // A line "99" becomes ":99". If no complete line arrives in time the display stays empty and
    // the tests skip.
    if (auto nl = out.find('\n'); nl != std::string::npos) _display = ":" + QString::fromStdString(out.substr(0, nl));
  }
  ~XServer() {
    _x.terminate();
    // Asks first and kills only after ten seconds. The last wait collects the process before _x is
    // destroyed.
    if (!_x.waitForFinished(10'000)) _x.kill();
    _x.waitForFinished();
  }
  const QString& display() const { return _display; }

 private:
  QProcess _x;
  QString _display;
};

TEST(Program, CleanupCredentialsDeletesTheSecretsWithoutAQtApplication) {
  Program prog;
  fs::create_directories(prog.data);
  // Both the file and its backup are laid down, since a backup left behind would still hold the
  // secrets.
  for (const char* name : {"credentials.dat", "credentials.dat.bak"})
    std::ofstream(prog.data + "/" + name) << R"({"device_token": {"encoding": "dpapi", "data": "AAAA"}})";
  // A Qt application on a platform that does not exist would abort the process.
  ProgramRun r = prog.run({"--worker", "--cleanup-credentials"}, "no-such-platform");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(prog.data + "/credentials.dat"));
  EXPECT_FALSE(fs::exists(prog.data + "/credentials.dat.bak"));
}

TEST(Program, ASecondStartWhileOneRunsShowsTheFirstAndEndsWithOne) {
  Program prog;
  fs::create_directories(prog.data);
  // The path must match the one the child derives from its LOCALAPPDATA, or the child would take a
  // free lock and start.
  platform::InstanceLock first(prog.data + "/.instance.lock");
  ASSERT_TRUE(first.try_acquire());
  std::atomic<int> shown{0};
  platform::ShowWindowListener listener(prog.data + "/.show_window.sock", [&] { ++shown; });
  ASSERT_TRUE(listener.start());

  ProgramRun worker = prog.run({"--worker"});
  EXPECT_EQ(worker.code, 1) << worker.err;
  EXPECT_NE(worker.err.find("[ERROR] main"), std::string::npos) << worker.err;
  EXPECT_NE(worker.err.find("Another instance of Morvane is already running! Exiting."), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }));

  // Without arguments the program is the supervisor. It has to find the lock taken by itself and
  // ask the first instance to show, which brings the count to 2, without starting a worker: a
  // worker's first log line would contain "starting".
  ProgramRun supervisor = prog.run({});
  EXPECT_EQ(supervisor.code, 1) << supervisor.err;
  EXPECT_NE(supervisor.err.find("[Watchdog] Another instance of Morvane is already running! Exiting."),
            std::string::npos);
  EXPECT_EQ(supervisor.err.find("starting"), std::string::npos) << "an application process was started";
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 2; }));
}

TEST(Program, OnADisplayTheSecondStartsBoxEndsAtOnceOnAStopSignalWithOne) {
  XServer x;
  if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
  Program prog;
  fs::create_directories(prog.data);
  platform::InstanceLock first(prog.data + "/.instance.lock");
  ASSERT_TRUE(first.try_acquire());
  std::atomic<int> shown{0};
  platform::ShowWindowListener listener(prog.data + "/.show_window.sock", [&] { ++shown; });
  ASSERT_TRUE(listener.start());

  auto p = prog.start({}, "xcb", x.display());
  std::string seen;
  // The signal is sent only after this line and the show request, so that it meets a program
  // already past its lock check.
  ASSERT_TRUE(wait_for_output(*p, "[Watchdog] Another instance of Morvane is already running! Exiting.", seen)) << seen;
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 1; }));
  // The "Already Running" box waits for a click; the stop must not.
  ASSERT_EQ(p->state(), QProcess::Running);
  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ProgramRun r = Program::finish(*p);
  // The stop does not turn the result into 0; the code still says that another instance was
  // running.
  EXPECT_EQ(r.code, 1) << seen << r.err;
}

TEST(Program, AFirstRunWithoutADisplaySaysWhyAndEndsWithItsOwnCode) {
  Program prog;
  ProgramRun worker = prog.run({"--worker"});
  EXPECT_EQ(worker.code, NO_DISPLAY_EXIT_CODE) << worker.err;
  EXPECT_NE(worker.err.find(NO_DISPLAY_TEXT), std::string::npos) << worker.err;
  EXPECT_EQ(worker.err.find("Disclaimer declined"), std::string::npos) << worker.err;

  // The supervisor does not start it again: the message comes once.
  ProgramRun supervisor = prog.run({});
  EXPECT_EQ(supervisor.code, NO_DISPLAY_EXIT_CODE) << supervisor.err;
  auto first = supervisor.err.find(NO_DISPLAY_TEXT);
  ASSERT_NE(first, std::string::npos) << supervisor.err;
  // Searching again from just behind the first hit finds a repeat. A restarted worker would print
  // the text once more.
  EXPECT_EQ(supervisor.err.find(NO_DISPLAY_TEXT, first + 1), std::string::npos) << supervisor.err;
  EXPECT_NE(supervisor.err.find("[Watchdog] The application needs a display for its first run (code 3). Not restarting."),
            std::string::npos)
      << supervisor.err;
}

TEST(Program, AStopSignalWhileTheDisclaimerIsOpenIsAStopAndNoDecline) {
  XServer x;
  if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
  Program prog;
  auto p = prog.start({"--worker"}, "xcb", x.display());
  std::string seen;
  ASSERT_TRUE(wait_for_output(*p, "UI language: en", seen)) << seen;
  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ProgramRun r = Program::finish(*p);
  // The log line may have been read by the wait or by finish(), so the checks look at both parts
  // together.
  seen += r.err;
  EXPECT_EQ(r.code, 0) << seen;
  EXPECT_NE(seen.find("Stop requested by signal"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Disclaimer declined"), std::string::npos) << seen;
}

// Every file of the data folder's logs, one after the other.
std::string logs_of(const Program& prog) {
  // With the error code a missing logs folder gives an empty text instead of an exception. The
  // directory sets the order of the files, so only lines within one file have a dependable order.
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(prog.data + "/logs", ec)) {
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The gates were passed once before: a start goes on to build the services.
void pass_the_gates(const Program& prog) {
  // The stream is a temporary, closed at the end of the statement, so the settings are on disk
  // before the program starts.
  fs::create_directories(prog.data);
  std::ofstream(prog.data + "/settings.json") << R"({"disclaimer_accepted": true, "setup_complete": true})";
}

TEST(Program, ATradeDatabaseThatCannotBeOpenedEndsTheStartWithItsCauseAndNoCrash) {
  Program prog;
  pass_the_gates(prog);
  // SQLite cannot open a folder as a database, which makes the failure certain whatever rights the
  // test user has.
  fs::create_directories(prog.data + "/data/local.db");  // a folder where the file belongs
  ProgramRun r = prog.run({"--worker"});
  EXPECT_EQ(r.code, 1) << r.err;
  // An exit code of 1 alone could also come from a sanitizer's abort. These three texts would
  // appear in its report on standard error.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SEGV"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  const std::string cause = "Services could not be built: ";
  EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unable to open database file"), std::string::npos) << r.err;
  // The cause must also reach the log file, since a user who started the program without a
  // terminal sees no standard error.
  EXPECT_NE(logs_of(prog).find("[CRITICAL] main"), std::string::npos) << logs_of(prog);
  EXPECT_NE(logs_of(prog).find(cause), std::string::npos) << logs_of(prog);
}

TEST(Program, ALockFileThatCannotBeCreatedIsSaidSoAndIsNoOtherInstance) {
  Program prog;
  // With the gates open, a start that ignored the lock failure would go on to the services. The
  // last check relies on that to notice it.
  pass_the_gates(prog);
  const std::string lock = prog.data + "/.instance.lock";
  fs::create_directories(lock);  // a folder where the file belongs
  ProgramRun r = prog.run({"--worker"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[ERROR] main"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Instance lock unavailable (cannot create lock file " + lock + ": Is a directory). Exiting."),
            std::string::npos)
      << r.err;
  // Failing to create the lock is not the same as finding it held; a message about another
  // instance would send the user looking for one that does not exist.
  EXPECT_EQ(r.err.find("Another instance"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Services"), std::string::npos) << "the start went on without the lock";
}

// The settings load before the log exists; a damaged file restored from its
// backup still leaves the store's lines in the log file, in order, with their
// levels and logger, whichever role loaded it first.
TEST(Program, ASettingsFileRestoredFromItsBackupSaysSoInTheLog) {
  for (const QStringList& args : {QStringList{"--worker"}, QStringList{}}) {
    SCOPED_TRACE(args.isEmpty() ? "supervisor" : "worker");
    Program prog;
    fs::create_directories(prog.data);
    const std::string primary = prog.data + "/settings.json";
    // The list is never closed, so parsing fails and the store has to turn to the backup.
    std::ofstream(primary) << "[1, 2";
    // A first run: the start ends at the gates, offscreen, with its own code.
    std::ofstream(primary + ".bak") << R"({"theme": "light"})";
    ProgramRun r = prog.run(args);
    // The backup holds only a theme, so the disclaimer is still due and the run ends there.
    EXPECT_EQ(r.code, NO_DISPLAY_EXIT_CODE) << r.err;
    const std::string log = logs_of(prog);
    const std::pair<std::string, std::string> lines[] = {
        {"[ERROR] core.settings", "Failed to load settings from " + primary + ": "},
        {"[WARNING] core.settings", "Primary settings corrupt — trying backup..."},
        {"[WARNING] core.settings", "Settings recovered from backup file: " + primary + ".bak"},
    };
    // Each search begins just behind the previous hit, so the three messages must appear in this
    // order.
    std::size_t last = 0;
    for (const auto& [tag, text] : lines) {
      const auto at = log.find(text, last);
      ASSERT_NE(at, std::string::npos) << text << "\n" << log;
      // Steps back to the start of the line to check that level and logger stand before the
      // message on that same line. With the newline at 40 and the message at 90, characters 41 to
      // 90 are taken.
      const auto begin = log.rfind('\n', at);
      const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
      EXPECT_NE(line.find(tag), std::string::npos) << line;
      last = at + 1;
    }
    // Once: the start that loaded them wrote them, and the repaired file says nothing more.
    EXPECT_EQ(log.find("Settings recovered", last), std::string::npos) << log;
  }
}

// Cleanup wins wherever it stands, even after --worker. Arguments that name no role are passed
// over, and with neither role named the program is the supervisor.
TEST(Program, TheFirstMatchingArgumentChoosesTheRole) {
  struct Case {
    std::vector<std::string> args;
    ProgramRole role;
  } cases[] = {
      {{}, ProgramRole::supervisor},
      {{"--minimized"}, ProgramRole::supervisor},
      {{"--worker"}, ProgramRole::worker},
      {{"x", "--worker"}, ProgramRole::worker},
      {{"--worker", "--cleanup-credentials"}, ProgramRole::cleanup_credentials},
      {{"--cleanup-credentials"}, ProgramRole::cleanup_credentials},
  };
  for (const auto& c : cases) EXPECT_EQ(select_role(c.args), c.role) << c.args.size();
}

}  // namespace
}  // namespace morvane
