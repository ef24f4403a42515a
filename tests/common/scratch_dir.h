#pragma once
// The one fixture for tests that drive the converter's functions on files: each test runs in a
// fresh temporary directory as the current directory, with no open channel, clean result state
// and silent mode, and leaves no open channel or message-box recorder behind. The directory is
// removed with all it holds when the test ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace rgtest {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    old_ = std::filesystem::current_path();
    dir_ = scratch_.path;
    std::filesystem::current_path(dir_);
    rg::ResetFileChannels();
    rg::ResultState = 0;
    rg::SilentMode = true;
  }
  void TearDown() override {
    rg::SetMessageBoxRecorder({});
    rg::ResetFileChannels();
    std::filesystem::current_path(old_);
  }
  TempDir scratch_;  // removed after TearDown, when the fixture goes
  std::filesystem::path old_, dir_;
};

}  // namespace rgtest
