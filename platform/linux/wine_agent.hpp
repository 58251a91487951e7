#pragma once
// Inside the Linux layer: a Windows program run through our launch agent
// (platform/wine_agent/agent.cpp) in its Wine prefix. Wine gives a Windows
// program only the prefix's own named objects and passes back just 8 bits of
// its exit code; the agent, itself a Windows program there, creates the
// events the game is told about, starts the game, and reports over its pipes
// when an event is signalled (we then set our own event of that name) and the
// game's full exit code.
//
// The agent keeps the events in the prefix while the game, or a process the
// game started, may still open them by name, and then ends: one start leaves
// no Wine process behind once its game has gone. It also ends when its input
// pipe closes, which the game's handle and every event given to it hold (the
// events for the launcher's whole life): when the launcher ends, the agent
// ends with it, leaving the game running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace bm::platform::detail {

struct AgentState;
struct AgentInput;

class WineAgent {
  public:
    WineAgent(std::shared_ptr<AgentState> state, std::shared_ptr<AgentInput> input)
        : state_(std::move(state)), input_(std::move(input)) {}

    // The game's Windows process id.
    int game_pid() const;
    Result<std::optional<std::uint32_t>> try_wait();
    Result<std::uint32_t> wait();
    // Ends the game with exit code 1, as TerminateProcess(…, 1) does.
    Status kill();

  private:
    std::shared_ptr<AgentState> state_;
    std::shared_ptr<AgentInput> input_;
};

// How long Wine may take to start the agent and the game (a prefix made on
// first use takes many seconds).
inline constexpr std::chrono::seconds kAgentStartTimeout{120};

// Starts `spec.program` through `wine` and the agent at `agent_exe`. Events
// this process created whose names are values of `spec.env_overlay` are
// created in the prefix too. A failure carries Wine's or Windows' reason.
Result<std::shared_ptr<WineAgent>> start_wine_agent(const SpawnSpec& spec, const std::filesystem::path& wine,
                                                    const std::filesystem::path& agent_exe);

} // namespace bm::platform::detail
