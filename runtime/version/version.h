// The project's version, set once in the top CMakeLists.txt, and the commit
// the build was made from; every program prints them for --version.  The
// definitions are written at build time (cmake/build_info.cmake).
#pragma once

extern const char kVexVersion[];      // the project's version, e.g. "1.0.0"
extern const char kVexCommit[];       // short commit id, "-modified" when the tree had changes
extern const char kRuntimeVersion[];  // the value of the runtime's VERSION variable
// "1.0.0 (VERSION 5.0, commit 0123456789ab)": what follows the program's name
// on its --version line.
extern const char kVersionSummary[];
