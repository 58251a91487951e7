#pragma once
// The texts of the logged lines that contain a needle, without their time stamps.

#include <string>
#include <string_view>
#include <vector>

namespace bm::test {

std::vector<std::string> logged_lines_with(std::string_view needle);

} // namespace bm::test
