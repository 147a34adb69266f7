// Who may watch: the web view's token, and the addresses it is printed with.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t MOST_TOKEN_CHARACTERS = 128;
constexpr std::size_t RANDOM_TOKEN_BYTES = 16; // 32 hex characters

// Whether anyone may watch without a token: only from this machine.
bool is_loopback(std::uint32_t address);

// DISPLAY_LISTENER_TOKEN where it is set (never the command line, where ps
// shows it), else 32 hex characters from the system's random source. False
// with the reason reported when the variable's token is not 1 to 128 URL
// characters (letters, digits, - . _ ~) or the random source fails.
bool make_web_token(char (&token)[MOST_TOKEN_CHARACTERS + 1]);

// "display_listener: web view on http://ADDR:PORT/?token=TOKEN" on standard
// error, for the bound address or, bound to 0.0.0.0, for each of the
// machine's IPv4 addresses; and each URL as a QR code too where standard
// error is a terminal and the build has libqrencode.
void print_web_addresses(std::uint32_t address, std::uint16_t port, const char* token);
