/*
 * Keeps the process arguments in one function-local static that SetCommandLine fills and Parse
 * reads, so a Parse before SetCommandLine would see an empty program path and no arguments.
 */
#include "src/config/command_line.h"

#include "src/config/flags.h"

namespace config {
namespace {

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

CommandLine& TheCommandLine() {
  static CommandLine line;
  return line;
}

}  // namespace

void SetCommandLine(int argc, char** argv) {
  CommandLine& line = TheCommandLine();
  line.program = argc > 0 ? argv[0] : "";
  // With argc 0 the range starts at argv itself and is empty.
  line.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::vector<std::string>& Args() { return TheCommandLine().args; }

const std::string& ProgramPath() { return TheCommandLine().program; }

void Parse() {
  FlagValues& values = detail::MutableFlags();
  NewFlagSet(ProgramName(ProgramPath()), values).ParseOrExit(Args());
  CheckScrapeSettings(values);
}

}  // namespace config
