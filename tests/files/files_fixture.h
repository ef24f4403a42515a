#pragma once
// Shared fixture of the file-service tests: a fresh temporary current directory per test, clean
// channel tables and process state, and a recorder for message boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg::testing {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rg-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = CurrentDirectory();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    IoResult();
    ResetFileChannels();
    ResultState = 0;
    SilentMode = true;
    boxes.clear();
    SetMessageBoxRecorder([this](const std::string& caption, const std::string& text, uint32_t style) {
      boxes.push_back(caption + "|" + text + "|" + std::to_string(style));
      return answer;
    });
  }
  void TearDown() override {
    SetMessageBoxRecorder({});
    ResetFileChannels();
    SetRecordBuffer(1, false);
    SetRecordBuffer(3, false);
    ReliefRowBuffer = nullptr;
    IoResult();
    ResultState = 0;
    SilentMode = false;
    ASSERT_EQ(chdir(old_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
  }
  std::string dir_, old_;
  std::vector<std::string> boxes;
  int answer = IdOk;
};

}  // namespace rg::testing
