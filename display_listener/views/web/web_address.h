// Who may watch: the web view's token, and the addresses it is printed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t MOST_TOKEN_CHARACTERS = 128;
constexpr std::size_t RANDOM_TOKEN_BYTES = 16; // 32 hex characters
constexpr std::size_t WEB_URL_SIZE = 64 + MOST_TOKEN_CHARACTERS;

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

// The address a viewer on another machine opens, its token in it: the bound
// address, or bound to 0.0.0.0 the machine's first. "" bound to loopback.
void web_address_to_open(std::uint32_t address, std::uint16_t port, const char* token, char (&url)[WEB_URL_SIZE]);

// The QR code of `url` in rows of text, two modules a character (upper and
// lower half blocks, dark on light), with the quiet zone a scanner needs,
// each row ending in '\n'. "" where the build has no libqrencode.
std::string qr_code_rows(const char* url);
