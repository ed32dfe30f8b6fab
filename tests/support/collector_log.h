#pragma once

#include <regex>
#include <sstream>
#include <string>

namespace test_support {

// A collectors'-log line: "2024/03/01 14:05:09 LEVEL ...".
inline bool IsCollectorLine(const std::string& line) {
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [A-Z]+ )");
  return std::regex_search(line, kLine);
}

// `text` without the collectors'-log lines, which depend on the host (the
// collectors of service managers that are not there say so) and on time.
inline std::string WithoutCollectorLines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!IsCollectorLine(line)) out += line + "\n";
  }
  return out;
}

}  // namespace test_support
