#pragma once
// Test builds only: drives the launcher's page from outside, for the
// real-window road. It is compiled into the test executable
// `brightmere_driven` alone (CMake option BM_TEST_HOOKS), never into the
// launcher.
//
// JSON lines on stdin, answers on stdout (the command host's form):
//   {"id":1,"cmd":"eval","args":{"body":"return document.title;"}}  -> {"id":1,"ok":true,"value":"Brightmere"}
//   {"id":2,"cmd":"shot","args":{"path":"/abs/step.png"}}            -> {"id":2,"ok":true,"value":null}
// `body` runs as an async function in the page. {"ready":true,"pid":N} comes
// first: a launcher restarted by its updater inherits the driver's input and
// output, and the pid tells the test which launcher answers.

#include "shell/shell.hpp"

namespace bm::shell {

// Starts reading commands on a thread of its own; it ends with stdin.
void start_page_driver(AppHandle app);

} // namespace bm::shell
