/*
 * Makes the URLs at which the web view is reached, token included, and shows them on standard
 * error, with a QR code below where there is a token and a terminal. Printing covers each address
 * the listener is reached at, while web_address_to_open picks a single one for a viewer elsewhere;
 * both share format_web_url, so the two forms agree.
 */
#include "views/web/web_address.h"

#include "views/web/web_access.h"

#include "platform/listener_platform.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef WEB_VIEW_QR_CODE
#include <qrencode.h>
#endif

namespace {

#ifdef WEB_VIEW_QR_CODE
// Anything outside the code is light, so the quiet zone and the half row below the last line need
// no case of their own. libqrencode keeps the colour in a module's lowest bit.
bool is_dark(const QRcode& code, int x, int y)
{
    return x >= 0 && y >= 0 && x < code.width && y < code.width && (code.data[y * code.width + x] & 1) != 0;
}
#endif

// The token goes in unescaped, so it must consist of characters a URL query can hold; an empty one
// leaves the query out.
void format_web_url(std::uint32_t address, std::uint16_t port, const char* token, char (&url)[WEB_URL_SIZE])
{
    char name[PEER_NAME_SIZE];
    format_ipv4(address, port, name);
    if (*token == '\0')
        static_cast<void>(std::snprintf(url, sizeof url, "http://%s/", name));
    else
        static_cast<void>(std::snprintf(url, sizeof url, "http://%s/?token=%s", name, token));
}

// In black on white whatever the terminal's own colours.
void print_qr_code(const char* url)
{
    std::string rows = qr_code_rows(url);
    std::string drawing;
    // The colours are reset before each line's end, so that the white does not run on to the
    // terminal's edge.
    for (std::size_t start = 0, end = rows.find('\n'); end != std::string::npos;
         start = end + 1, end = rows.find('\n', start))
        drawing += "\x1b[30;47m" + rows.substr(start, end - start) + "\x1b[0m\n";
    write_all(STANDARD_ERROR, drawing.data(), drawing.size());
}

void print_web_address(std::uint32_t address, std::uint16_t port, const char* token)
{
    char url[WEB_URL_SIZE];
    format_web_url(address, port, token, url);
    // The words before the URL take 30 characters, so 40 more than a URL is enough.
    char line[WEB_URL_SIZE + 40];
    static_cast<void>(std::snprintf(line, sizeof line, "display_listener: web view on %s", url));
    report_to_standard_error(line);
    if (*token != '\0' && is_terminal(STANDARD_ERROR))
        print_qr_code(url);
}

} // namespace

void print_web_addresses(std::uint32_t address, std::uint16_t port, const char* token)
{
    std::uint32_t addresses[MOST_ADDRESSES];
    std::size_t count = addresses_reaching(address, addresses);
    for (std::size_t index = 0; index < count; ++index)
        print_web_address(addresses[index], port, token);
}

void web_address_to_open(std::uint32_t address, std::uint16_t port, const char* token, char (&url)[WEB_URL_SIZE])
{
    url[0] = '\0';
    if (is_loopback(address))
        return;
    std::uint32_t addresses[MOST_ADDRESSES];
    if (address == 0 && list_ipv4_addresses(addresses) > 0)
        address = addresses[0];
    format_web_url(address, port, token, url);
}

std::string qr_code_rows(const char* url)
{
    std::string rows;
#ifdef WEB_VIEW_QR_CODE
    // Two modules a character, with the quiet zone a scanner needs around them.
    constexpr int QUIET_ZONE = 2;
    // Version 0 lets the library pick the smallest size that fits; the final 1 keeps upper and
    // lower case apart, which a token needs.
    QRcode* code = QRcode_encodeString(url, 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr)
        return rows;
    // A code 21 modules wide gives y from -2 to 22 in steps of two: 13 rows of 25 characters.
    for (int y = -QUIET_ZONE; y < code->width + QUIET_ZONE; y += 2) {
        for (int x = -QUIET_ZONE; x < code->width + QUIET_ZONE; ++x) {
            bool top = is_dark(*code, x, y);
            bool bottom = is_dark(*code, x, y + 1);
            rows += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        rows += '\n';
    }
    QRcode_free(code);
#else
    static_cast<void>(url);
#endif
    return rows;
}
