// A test suite that shares one transaction server simulator, started as a
// child process before its first test and stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_programs.h"
#include "tools/transaction_server/simulator_process.h"

namespace ktn::test {

using test_support::BinDir;

class SimulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    simulator_ = new sim::SimulatorProcess;
    std::string error;
    ASSERT_TRUE(simulator_->Start(SimulatorExe(), "", error)) << error;
  }

  static void TearDownTestSuite() {
    if (simulator_ != nullptr) {
      EXPECT_EQ(simulator_->Stop(), 0u);
    }
    delete simulator_;
    simulator_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(simulator_, nullptr); }

  static const std::string& SimulatorExe() {
    static const std::string exe = (BinDir() / "transaction_server.exe").string();
    return exe;
  }

  inline static sim::SimulatorProcess* simulator_ = nullptr;
};

}  // namespace ktn::test
