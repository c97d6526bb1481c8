#pragma once
// Several real processes doing one thing at the same time, for tests of
// what concurrent writers of one file must not lose.

#include <functional>

namespace tamsel::test {

// Forks `count` children that run `body(index)` at once, each exiting 0 when
// its body returns true, and waits for all of them. True when every child
// exited 0.
bool run_in_children(int count, const std::function<bool(int)>& body);

}  // namespace tamsel::test
