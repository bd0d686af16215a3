// The real program, started as its own process, for what only the whole
// binary shows: the command line, the exit codes, the instance lock across
// processes.
#include <gtest/gtest.h>

#include <QProcess>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "main/program.h"
#include "platform/instance_lock.h"
#include "platform/show_window.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int code = -1;
  std::string err;
};

class Program {
 public:
  Program() : root(test::make_temp_dir("program")), data(root + "/Morvane") { fs::create_directories(root + "/home"); }

  ProgramRun run(const QStringList& args, const QString& platform = "offscreen") {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(root));
    env.insert("HOME", QString::fromStdString(root + "/home"));
    env.insert("QT_QPA_PLATFORM", platform);
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // the keyring fails at once; secrets use the file
    p.setProcessEnvironment(env);
    p.start(MORVANE_PROGRAM_PATH, args);
    ProgramRun r;
    if (!p.waitForFinished(60'000)) {
      p.kill();
      p.waitForFinished();
      return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = p.readAllStandardError().toStdString();
    return r;
  }

  std::string root, data;
};

TEST(Program, CleanupCredentialsDeletesTheSecretsWithoutAQtApplication) {
  Program prog;
  fs::create_directories(prog.data);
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

  ProgramRun supervisor = prog.run({});
  EXPECT_EQ(supervisor.code, 1) << supervisor.err;
  EXPECT_NE(supervisor.err.find("[Watchdog] Another instance of Morvane is already running! Exiting."),
            std::string::npos);
  EXPECT_EQ(supervisor.err.find("starting"), std::string::npos) << "an application process was started";
  EXPECT_TRUE(test::wait_until([&] { return shown.load() == 2; }));
}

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
