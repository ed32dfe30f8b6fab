#pragma once

#include <cstdlib>
#include <string_view>

namespace test_support {

// The program under test: this build's, or the one QUILLMARK_PROGRAM names
// (the test defines QUILLMARK_BINARY).
// The arm64 build runs the same tests that way, through a script that
// starts it under qemu-user (tests/arm64/run-emulated).
inline const char* Program() {
  const char* named = std::getenv("QUILLMARK_PROGRAM");
  return named != nullptr && *named != '\0' ? named : QUILLMARK_BINARY;
}

// True when the program under test is another build than this one.
inline bool ProgramIsNamed() {
  return std::string_view(Program()) != QUILLMARK_BINARY;
}

}  // namespace test_support
