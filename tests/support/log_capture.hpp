// Capturing what a logger writes, for tests that assert on log entries.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace tvtest {

// A log sink that keeps the lines, installed on a logger for its lifetime.
class CaptureLog : public tv::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LogCapture {
 public:
  explicit LogCapture(const tv::log::LoggerPtr& l) : logger_(l), old_(l->GetSink()) {
    sink_ = std::make_shared<CaptureLog>();
    l->SetSink(sink_);
  }
  ~LogCapture() { logger_->SetSink(old_); }
  std::string Text() { return sink_->Text(); }
  // Polls until the text shows up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  tv::log::LoggerPtr logger_;
  std::shared_ptr<tv::log::Sink> old_;
  std::shared_ptr<CaptureLog> sink_;
};

}  // namespace tvtest
