#pragma once

#include <string>
#include <vector>

namespace config {

// The process arguments after the program path, and the program path itself,
// as the entry received them. Set once by main before anything parses them.
void SetCommandLine(int argc, char** argv);
const std::vector<std::string>& Args();
const std::string& ProgramPath();

// Parses the command line into the flag variables and checks the scrape
// settings. Ends the process on a parse error or a help request.
void Parse();

}  // namespace config
