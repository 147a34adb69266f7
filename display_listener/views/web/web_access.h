// Who may watch and steer, the web view's access policy in one place: the
// token (made once, checked on every request), the Host a request without
// one must name, the Origin a WebSocket must come from, and the security
// headers of every response.
#pragma once

#include "views/web/web_beast.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t MOST_TOKEN_CHARACTERS = 128;
constexpr std::size_t RANDOM_TOKEN_BYTES = 16; // 32 hex characters

// Whether anyone may watch without a token: only from this machine.
bool is_loopback(std::uint32_t address);

// DISPLAY_LISTENER_TOKEN where it is set (never the command line, where ps
// shows it), else 32 hex characters from the system's random source. False
// with the reason reported when the variable's token is not 1 to 128 URL
// characters (letters, digits, - . _ ~) or the random source fails.
bool make_web_token(char (&token)[MOST_TOKEN_CHARACTERS + 1]);

// Whether the target's query carries `token` as its first token=…,
// compared in a time that does not tell how much of it was right; true for
// an empty token (none needed).
bool carries_token(std::string_view target, std::string_view token);

// An Origin, where the browser sends one, must name the host the request
// was sent to: no other site's page may open the WebSocket.
bool origin_is_own(const http::request<http::empty_body>& request);

// Without a token (a loopback address), a request must name this machine
// as its Host: a page of another site whose name an attacker has pointed at
// 127.0.0.1 (DNS rebinding) sends that name, and is refused.
bool names_this_machine(std::string_view host);

// The headers every response carries: only the page's own script, style and
// WebSocket, no sniffing, no framing, no referrer, no cache.
void add_security_headers(http::fields& headers);
