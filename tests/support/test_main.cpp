/*
 * Runs the tests between making and removing the process's private folders, and returns their
 * result.
 */
#include <gtest/gtest.h>

#include "common/logging.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  morvane::test::prepare_test_process();
  morvane::log::set_root_level(morvane::log::Level::Debug);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  morvane::test::remove_test_root();
  return rc;
}
