#pragma once
// The one-time primer of a fresh installation: a vmr-primer block that tells
// Claude to offer the user, through AskUserQuestion, a short guide to the
// plugin's slash commands, and to print it verbatim on "Yes".

#include <string>

namespace tamsel {

// 25 lines, no line feed after the last; the program's version on line 2.
std::string build_primer_body();

}  // namespace tamsel
