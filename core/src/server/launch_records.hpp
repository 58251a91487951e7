#pragma once
// The server's launch configuration and host overrides as the game launch
// reads them.

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace bm {

struct LaunchConfig {
    std::string executable; // relative to the game folder
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> vars; // values for {name} placeholders
};

struct HostsConfig {
    std::string ip; // empty when the server sent none
    std::vector<std::string> domains;
};

} // namespace bm

template <> struct bm::json::Record<bm::LaunchConfig> {
    static constexpr std::string_view name = "LaunchConfig";
    static constexpr auto fields =
        std::tuple{required("executable", &LaunchConfig::executable), defaulted("args", &LaunchConfig::args),
                   defaulted("env", &LaunchConfig::env), defaulted("vars", &LaunchConfig::vars)};
};

template <> struct bm::json::Record<bm::HostsConfig> {
    static constexpr std::string_view name = "HostsConfig";
    static constexpr auto fields =
        std::tuple{defaulted("ip", &HostsConfig::ip), defaulted("domains", &HostsConfig::domains)};
};
