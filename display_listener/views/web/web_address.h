// Where the web view is watched: its URLs, printed for each address (and
// as QR codes on a terminal).
#pragma once

#include <cstddef>
#include <cstdint>

// "display_listener: web view on http://ADDR:PORT/?token=TOKEN" on standard
// error, for each address the listener is reached at (addresses_reaching:
// the bound one, or the machine's, or loopback); and each URL as a QR code too where standard
// error is a terminal and the build has libqrencode.
void print_web_addresses(std::uint32_t address, std::uint16_t port, const char* token);
