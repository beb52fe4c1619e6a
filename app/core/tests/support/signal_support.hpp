// Helpers for the signal source and sign-in tests: raw loopback sockets, and
// the scripted HTTP client of the shared test library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "testing/src/scripted_http.hpp"

namespace signal_test {

// Connects to 127.0.0.1:port, retrying while the port refuses, up to `wait`.
// Returns the socket or -1.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5));
// Sends bytes (all of them, ignoring failures).
void send_all(int fd, const std::string& data);
// Reads until the peer closes or `wait` passes.
std::string read_all(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5));
void close_fd(int fd);
// True when a listener can be bound to 127.0.0.1:port right now.
bool port_is_free(std::uint16_t port);
// True when a connection to 127.0.0.1:port is refused at once.
bool connection_refused(std::uint16_t port);

using kelvro_testing::ScriptedHttp;

}  // namespace signal_test
