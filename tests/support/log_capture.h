#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/logger/output.h"

namespace test_support {

// A service-log destination that keeps every line it is given.
class LogCapture : public logger::Output {
 public:
  explicit LogCapture(std::vector<std::string>* lines) : lines_(lines) {}
  errors::Status Write(std::string_view line, logger::Level) override {
    lines_->emplace_back(line);
    return errors::Ok();
  }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace test_support
