// Who may watch and steer, the web view's access policy in one place: the
// token (made once, checked on every request), the Host a request without
// one must name, the Origin a WebSocket must come from, and the security
// headers of every response.
#pragma once

#include "options.h"
#include "views/web/web_beast.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t RANDOM_TOKEN_BYTES = 16; // 32 hex characters

// Whether anyone may watch without a token: only from this machine.
bool is_loopback(std::uint32_t address);

// The token of --token-file where one is given, else DISPLAY_LISTENER_TOKEN
// where it is set (never the command line, where ps shows it), else 32 hex
// characters from the system's random source. False with the reason
// reported when the variable's token is not 1 to 128 URL characters
// (letters, digits, - . _ ~) or the random source fails.
bool make_web_token(const char* from_file, char (&token)[MOST_TOKEN_CHARACTERS + 1]);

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

// What the RFCs say a server must refuse, though the parser takes it: a
// Host twice, or none in HTTP/1.1; two Origins; a transfer coding unknown.
bool is_malformed(const http::request<http::empty_body>& request);

// An upgrade to a WebSocket with one Sec-WebSocket-Key, 16 bytes in base64.
bool is_websocket_handshake(const http::request<http::empty_body>& request);

// The refused pages' own style, which the policy allows by its hash: a
// change to the one is a change to the other (the browser test checks).
constexpr char REFUSAL_STYLE[] =
    "body{margin:0;background:#fbfaf7;color:#1b1b1f;font:1.125rem/1.5 system-ui,sans-serif}main{max-width:34rem;"
    "margin:0 auto;padding:10vh 1.25rem}h1{font-size:1.5rem;line-height:1.3}code{overflow-wrap:anywhere}.status{"
    "color:#6b6b74}@media(prefers-color-scheme:dark){body{background:#121215;color:#ecebe6}.status{color:#9a99a3}"
    "}";
constexpr char REFUSAL_STYLE_HASH[] = "'sha256-9xtOLOJhOTOUvs/ZHzBow1wTBfitx3jI/u84gyB24O4='";

// The headers every response carries: only the page's own script, style
// (and the refused pages' by its hash) and WebSocket, no sniffing, no
// framing, no referrer, no cache.
void add_security_headers(http::fields& headers);
