/*
 * Checks a lock file that lets one instance run at a time, using real files in fresh temporary
 * folders. Competing InstanceLock objects on one path show who holds the lock, and the static
 * probe is asked before, during and after the holding. A launched child process shows that the
 * lock ends with its owner, and a path that cannot exist separates a failure from a lock held by
 * another.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "platform/child_process.h"
#include "support/test_env.h"

namespace morvane::platform {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndTheFileNamesIt) {
  // Nothing here creates the sub folder, so try_acquire has to.
  std::string path = test::make_temp_dir("lock") + "/sub/.instance.lock";
  EXPECT_FALSE(InstanceLock::held_elsewhere(path));  // no file yet

  InstanceLock first(path);
  ASSERT_TRUE(first.try_acquire());
  EXPECT_TRUE(first.held());
  std::string text;
  ASSERT_TRUE(read_file(path, text));
  EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The rival lives in the same process, so a per-process fcntl record lock would not pass: it
  // never conflicts with its own process.
  InstanceLock second(path);
  std::string error;
  EXPECT_EQ(second.acquire(&error), InstanceLock::Outcome::held_elsewhere);
  EXPECT_EQ(error, "held by another instance");
  EXPECT_TRUE(InstanceLock::held_elsewhere(path));
  // The probe must not take the lock away from its holder.
  EXPECT_FALSE(second.try_acquire());

  first.release();
  EXPECT_FALSE(InstanceLock::held_elsewhere(path));
  EXPECT_TRUE(second.try_acquire());
}

TEST(InstanceLock, AChildProcessDoesNotInheritTheLock) {
  std::string path = test::make_temp_dir("lock") + "/.instance.lock";
  // Held by pointer so that reset can destroy the lock while the child still runs.
  auto first = std::make_unique<InstanceLock>(path);
  ASSERT_TRUE(first->try_acquire());
  PosixProcessLauncher launcher;
  std::string error;
  auto child = launcher.start({"/bin/sleep", "5"}, error);
  ASSERT_TRUE(child) << error;
  first.reset();
  // Were the descriptor inherited, the sleeping child would still hold the lock.
  InstanceLock next(path);
  EXPECT_TRUE(next.try_acquire());
  child->kill();
  EXPECT_TRUE(child->wait_for(5).has_value());
}

TEST(InstanceLock, AnUnusableFolderIsAFailureWithItsCause) {
  std::string dir = test::make_temp_dir("lock");
  // A regular file stands where a folder is needed, which fails even for root, unlike missing
  // permissions.
  std::string blocker = dir + "/file";
  ASSERT_TRUE(atomic_write(blocker, "x"));
  InstanceLock lock(blocker + "/.instance.lock");
  std::string error;
  EXPECT_EQ(lock.acquire(&error), InstanceLock::Outcome::unusable);
  EXPECT_NE(error.find("cannot create lock file " + blocker + "/.instance.lock: Not a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace morvane::platform
