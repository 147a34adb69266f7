// Where the web view is watched: its URLs, printed for each address (and
// as QR codes on a terminal).
#pragma once

#include "views/web/web_access.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t WEB_URL_SIZE = 64 + MOST_TOKEN_CHARACTERS;

// "display_listener: web view on http://ADDR:PORT/?token=TOKEN" on standard
// error, for each address the listener is reached at (addresses_reaching:
// the bound one, or the machine's, or loopback); and each URL as a QR code too where standard
// error is a terminal and the build has libqrencode.
void print_web_addresses(std::uint32_t address, std::uint16_t port, const char* token);

// The address a viewer on another machine opens, its token in it: the bound
// address, or bound to 0.0.0.0 the machine's first. "" bound to loopback.
void web_address_to_open(std::uint32_t address, std::uint16_t port, const char* token, char (&url)[WEB_URL_SIZE]);

// The QR code of `url` in rows of text, two modules a character (upper and
// lower half blocks, dark on light), with the quiet zone a scanner needs,
// each row ending in '\n'. "" where the build has no libqrencode.
std::string qr_code_rows(const char* url);
