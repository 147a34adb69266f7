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

constexpr int STANDARD_ERROR = 2;
constexpr std::size_t URL_SIZE = 64 + MOST_TOKEN_CHARACTERS;

#ifdef WEB_VIEW_QR_CODE
bool is_dark(const QRcode& code, int x, int y)
{
    return x >= 0 && y >= 0 && x < code.width && y < code.width && (code.data[y * code.width + x] & 1) != 0;
}

// Two modules a character, in black on white whatever the terminal's own
// colours, with the quiet zone a scanner needs around them.
void print_qr_code(const char* url)
{
    constexpr int QUIET_ZONE = 2;
    QRcode* code = QRcode_encodeString(url, 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr)
        return;
    std::string drawing;
    for (int y = -QUIET_ZONE; y < code->width + QUIET_ZONE; y += 2) {
        drawing += "\x1b[30;47m";
        for (int x = -QUIET_ZONE; x < code->width + QUIET_ZONE; ++x) {
            bool top = is_dark(*code, x, y);
            bool bottom = is_dark(*code, x, y + 1);
            drawing += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        drawing += "\x1b[0m\n";
    }
    QRcode_free(code);
    write_all(STANDARD_ERROR, drawing.data(), drawing.size());
}
#endif

void print_web_address(std::uint32_t address, std::uint16_t port, const char* token)
{
    char name[PEER_NAME_SIZE];
    format_ipv4(address, port, name);
    char url[URL_SIZE];
    if (*token == '\0')
        static_cast<void>(std::snprintf(url, sizeof url, "http://%s/", name));
    else
        static_cast<void>(std::snprintf(url, sizeof url, "http://%s/?token=%s", name, token));
    char line[URL_SIZE + 40];
    static_cast<void>(std::snprintf(line, sizeof line, "display_listener: web view on %s", url));
    report_to_standard_error(line);
#ifdef WEB_VIEW_QR_CODE
    if (*token != '\0' && is_terminal(STANDARD_ERROR))
        print_qr_code(url);
#endif
}

} // namespace

void print_web_addresses(std::uint32_t address, std::uint16_t port, const char* token)
{
    std::uint32_t addresses[MOST_ADDRESSES];
    std::size_t count = addresses_reaching(address, addresses);
    for (std::size_t index = 0; index < count; ++index)
        print_web_address(addresses[index], port, token);
}
