#pragma once
// One command call as its handler sees it, whichever host delivered it (the
// window shell or the headless command host): the application handle, the
// arguments with their decoding, the registered state, and the reply.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "base/json.hpp"
#include "shell/shell.hpp"

namespace bm::commands {

// A command's success value (records keep their member order) or its one
// failure text.
using Reply = std::expected<json::OValue, std::string>;

// The decoding failure of one argument, worded like the shell's own.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why);

struct Call {
    shell::AppHandle app;
    std::string name;
    nlohmann::json args; // the page's object of arguments
    shell::Responder respond;
    bool deferred = false;

    // The argument `key`, read with the JSON record rules. A missing key, a
    // value of the wrong type, or a byte payload gives the decoding text.
    // std::optional<T> arguments may be absent or null.
    template <class T> std::expected<T, std::string> arg(std::string_view key) const;

    // The registered application state, or the text naming what is missing.
    std::expected<std::shared_ptr<app::AppState>, std::string> state() const;

    // For a command that answers by itself: later (after an asynchronous read
    // on the main loop), or with JSON text as it came. A value it returns is
    // then not sent, a failure is.
    shell::Responder answer_later() {
        deferred = true;
        return respond;
    }
};

// A handler runs the body of one command and returns its reply.
using Handler = Reply (*)(Call&);
// The application state as a handler receives it: shared, so work handed to
// run_job may keep it alive.
using AppStateRef = std::shared_ptr<app::AppState>;
// A handler of a command that works on the application state. The
// dispatcher fetches the state first and answers the failure naming what is
// missing when none is registered, before any argument is read.
using StateHandler = Reply (*)(Call&, const AppStateRef&);

template <class T> std::expected<T, std::string> Call::arg(std::string_view key) const {
    if (args.is_binary())
        return std::unexpected(invalid_args(
            name, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, key)));
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
        const auto it = args.find(std::string(key));
        if (it != args.end()) value = &*it;
    }
    if constexpr (json::is_optional<T>::value) {
        if (value == nullptr || value->is_null()) return T{};
    } else {
        if (value == nullptr)
            return std::unexpected(
                invalid_args(name, key, fmt::format("command {} missing required key {}", name, key)));
    }
    json::Reader reader;
    T out{};
    if (!json::read_value(reader, *value, out)) return std::unexpected(invalid_args(name, key, reader.error()));
    return out;
}

} // namespace bm::commands
