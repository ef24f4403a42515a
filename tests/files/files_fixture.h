#pragma once
// Shared fixture of the file-service tests: a fresh temporary current directory per test, clean
// channel tables and process state, and a recorder for message boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"

#include "../common/files.h"
#include "../common/scratch_dir.h"

namespace rg::testing {

class FilesTest : public rgtest::ScratchDirTest {
 protected:
  void SetUp() override {
    rgtest::ScratchDirTest::SetUp();
    IoResult();
    ResetFileChannels();
    boxes.clear();
    SetMessageBoxRecorder(
        [this](const std::string& caption, const std::string& text, uint32_t style) {
          boxes.push_back(caption + "|" + text + "|" + std::to_string(style));
          return answer;
        });
  }
  void TearDown() override {
    rgtest::ScratchDirTest::TearDown();
    SetRecordBuffer(1, false);
    SetRecordBuffer(3, false);
    ReliefRowBuffer = nullptr;
    IoResult();
    ResultState = 0;
    SilentMode = false;
  }
  static void Put(const std::string& path, const std::string& bytes) {
    rgtest::WriteText(path, bytes);
  }
  static std::string Get(const std::string& path) { return rgtest::ReadText(path); }
  static bool Exists(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
  }
  std::vector<std::string> boxes;
  int answer = IdOk;
};

}  // namespace rg::testing
