/*
 * Decides whether a web request may be served, and makes the token and the response headers that
 * go with it. The checks keep no state and do not call for a fixed order: each looks at one side
 * of a request (its token, origin, host, framing or WebSocket key) and answers yes or no, leaving
 * the refusal to the caller. Only the making of the token reports its own failures.
 */
#include "views/web/web_access.h"

#include "platform/listener_platform.h"
#include "report.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool take_token_from_environment(const char* given, char (&token)[MOST_TOKEN_CHARACTERS + 1])
{
    // Checked before the copy, which has no bound of its own.
    if (!is_web_token(given)) {
        report("display_listener: --web: DISPLAY_LISTENER_TOKEN must be 1 to %d letters, digits, '-', '.', '_' or "
               "'~'",
               static_cast<int>(MOST_TOKEN_CHARACTERS));
        return false;
    }
    std::memcpy(token, given, std::strlen(given) + 1);
    return true;
}

// Every byte is looked at, whatever the first that differs, so the time
// taken tells nothing of how much of `given` was right.
bool same_text(std::string_view given, std::string_view expected)
{
    // The loop indexes both texts by the size of `given`, so the sizes must be equal first.
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    // A bit once set in `difference` stays set, so a later match cannot hide an earlier mismatch.
    for (std::size_t index = 0; index < given.size(); ++index)
        difference |= static_cast<unsigned char>(given[index] ^ expected[index]);
    return difference == 0;
}

bool is_base64_digit(char digit)
{
    return (digit >= 'A' && digit <= 'Z') || (digit >= 'a' && digit <= 'z') || (digit >= '0' && digit <= '9') ||
           digit == '+' || digit == '/';
}

// 16 bytes in base64: 21 digits, a last whose low four bits are 0, "==".
bool is_websocket_key(std::string_view key)
{
    if (key.size() != 24 || !key.ends_with("=="))
        return false;
    for (std::size_t index = 0; index < 22; ++index) {
        if (!is_base64_digit(key[index]))
            return false;
    }
    // 21 digits carry 126 of the 128 bits, so the last one holds two bits and four zeros: only the
    // values 0, 16, 32 and 48 are possible, which are A, Q, g and w.
    return std::string_view {"AQgw"}.find(key[21]) != std::string_view::npos;
}

// Only "chunked" is a transfer coding the view knows; a request naming any
// other cannot be framed, and is refused rather than guessed at.
bool has_unknown_transfer_coding(const http::request<http::empty_body>& request)
{
    // Lookup by name gives a single field, so repeated ones are refused by their count. The whole
    // value is compared: "gzip, chunked" is refused too.
    const std::size_t codings = request.count(http::field::transfer_encoding);
    return codings > 1 || (codings == 1 && !beast::iequals(request[http::field::transfer_encoding], "chunked"));
}

} // namespace

bool is_loopback(std::uint32_t address)
{
    // The address is expected in network order, where the first byte in memory is the first dotted
    // number on any processor. The whole 127 block counts.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return bytes[0] == 127;
}

// The file's token comes first, then the environment's, then a random one. `from_file` must not be
// null and must already fit `token`, as it is copied unchecked.
bool make_web_token(const char* from_file, char (&token)[MOST_TOKEN_CHARACTERS + 1])
{
    if (*from_file != '\0') {
        std::memcpy(token, from_file, std::strlen(from_file) + 1);
        return true;
    }
    const char* given = std::getenv("DISPLAY_LISTENER_TOKEN");
    // A variable that is set but refused ends in failure, not in a random token, so the user
    // learns that the chosen one is not in use.
    if (given != nullptr)
        return take_token_from_environment(given, token);
    unsigned char bytes[RANDOM_TOKEN_BYTES];
    if (!random_bytes(bytes, sizeof bytes)) {
        report("display_listener: --web: no random token: %s", last_error_text());
        return false;
    }
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    // Two digits a byte, the high half first: 0x3F becomes "3f".
    for (std::size_t index = 0; index < sizeof bytes; ++index) {
        token[2 * index] = HEX_DIGITS[bytes[index] >> 4];
        token[2 * index + 1] = HEX_DIGITS[bytes[index] & 0x0F];
    }
    token[2 * sizeof bytes] = '\0';
    return true;
}

// An empty `token` means that none is asked for. Otherwise the first "token=" parameter decides
// alone: "/?a=1&token=abc" passes over "a=1" and compares "abc", as it stands, without
// percent-decoding.
bool carries_token(std::string_view target, std::string_view token)
{
    if (token.empty())
        return true;
    std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return false;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        std::size_t ampersand = query.find('&');
        std::string_view parameter = query.substr(0, ampersand);
        if (parameter.starts_with("token="))
            return same_text(parameter.substr(6), token);
        query = ampersand == std::string_view::npos ? std::string_view {} : query.substr(ampersand + 1);
    }
    return false;
}

bool origin_is_own(const http::request<http::empty_body>& request)
{
    std::string_view origin = request[http::field::origin];
    if (origin.empty())
        return true;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme)) {
            origin.remove_prefix(scheme.size());
            std::string_view host = request[http::field::host];
            return !host.empty() && beast::iequals(origin, host);
        }
    }
    return false;
}

bool names_this_machine(std::string_view host)
{
    if (host.empty())
        return true;
    const std::size_t port_colon = host.rfind(':');
    // The colons inside a bracketed IPv6 address are not a port's, so that form is cut after its
    // bracket: "[::1]:8080" becomes "[::1]", and "localhost:8080" becomes "localhost".
    if (port_colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, port_colon);
    else if (host.starts_with('['))
        host = host.substr(0, host.find(']') + 1);
    if (beast::iequals(host, "localhost") || host == "[::1]")
        return true;
    // Room for the longest dotted address, 15 characters, and the terminator that a string_view
    // does not promise.
    char dotted[16];
    if (host.size() >= sizeof dotted)
        return false;
    std::memcpy(dotted, host.data(), host.size());
    dotted[host.size()] = '\0';
    std::uint32_t address = 0;
    return parse_ipv4(dotted, address) && is_loopback(address);
}

bool is_malformed(const http::request<http::empty_body>& request)
{
    const std::size_t hosts = request.count(http::field::host);
    // Version 11 is HTTP/1.1, which requires a host; HTTP/1.0 may leave it out. A second host or
    // origin would leave unclear which one the other checks had read.
    return hosts > 1 || (hosts == 0 && request.version() >= 11) || request.count(http::field::origin) > 1 ||
           has_unknown_transfer_coding(request);
}

bool is_websocket_handshake(const http::request<http::empty_body>& request)
{
    return websocket::is_upgrade(request) && request.count(http::field::sec_websocket_key) == 1 &&
           is_websocket_key(request[http::field::sec_websocket_key]);
}

void add_security_headers(http::fields& headers)
{
    // What is not listed is refused. Inline styles pass only if their text matches the hash, so
    // that style and REFUSAL_STYLE_HASH must change together.
    headers.set("Content-Security-Policy",
                std::string {"default-src 'none'; script-src 'self'; style-src 'self' "} + REFUSAL_STYLE_HASH +
                    "; connect-src 'self'; img-src 'self'; base-uri 'none'; "
                    "form-action 'none'; frame-ancestors 'none'");
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("X-Frame-Options", "DENY");
    // The page's address may carry the token in its query, so it must not go out as a referrer.
    headers.set("Referrer-Policy", "no-referrer");
    headers.set(http::field::cache_control, "no-store");
}
