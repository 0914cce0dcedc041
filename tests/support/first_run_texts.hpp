#pragma once

// The exact texts of a first run on the built-in settings, kept in
// first_run_texts.txt beside this file, which the Windows smoke test reads too.
#include <string>

namespace mirvane::testing {

// Standard output after the banner, timestamps masked as [T].
std::string firstRunConsole();

// The configuration file written.
std::string firstRunFile();

}  // namespace mirvane::testing
