#pragma once

// The program's console and command line, set up once at the start of main.

#include <string>
#include <vector>

namespace wm::platform {

// Makes the standard streams carry UTF-8 text with "\n" line ends as written. On Windows the
// console shows output as UTF-8 until the program ends (the previous code page comes back then),
// and the C runtime no longer turns "\n" into "\r\n", so printed lines and log lines, which bypass
// the C runtime, end alike. Nothing to do on Linux.
void InitConsole();

// The command line as UTF-8 texts, the program's name first. On Windows main's argv is in the
// ANSI code page, which cannot hold every name, so the line is read again as UTF-16.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace wm::platform
