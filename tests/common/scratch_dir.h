#pragma once
// Fixture for tests that drive the converter's functions on files: each test runs in a fresh
// temporary directory as the current directory, with clean result state and silent mode, and
// leaves no open channel or message-box recorder behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rgtest {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/rg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    rg::ResultState = 0;
    rg::SilentMode = true;
  }
  void TearDown() override {
    rg::SetMessageBoxRecorder({});
    rg::ResetFileChannels();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

}  // namespace rgtest
