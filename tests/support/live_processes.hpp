#pragma once
// The processes a case started, found by a mark in their environment: what
// must not outlive the case (a session bus, a keyring, a helper).

#include <string>
#include <utility>
#include <vector>

namespace bm::test {

// Live processes whose environment holds `entry` ("NAME=value") exactly,
// with their command lines, arguments joined by spaces.
std::vector<std::pair<int, std::string>> processes_with_env(const std::string& entry);

} // namespace bm::test
