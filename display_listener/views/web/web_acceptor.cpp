/*
 * Opens the listening socket, gives each accepted connection a place and an HTTP session, and
 * spreads those that become viewers over the web threads. start_web_server arms the first accept;
 * from then on accept_next passes each socket to welcome and arms itself again. hand_over comes
 * later, once a request asks for the upgrade, and moves the bare socket to the event loop whose
 * turn it is. The site's places and turn counter are changed here without a lock, so all of it has
 * to run on the loop of the first audience.
 */
#include "views/web/web_acceptor.h"

#include "loop.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "views/web/web_access.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// After a failed accept (no descriptor left, say), a pause before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_TIME {100};

// Owned by the handlers alone: the pending accept or retry timer holds the shared_ptr, and when
// neither does, the acceptor closes. The site is only referred to and must outlive both.
struct web_listener {
    asio::basic_socket_acceptor<tcp, web_executor> acceptor;
    asio::steady_timer retry;
    web_site& site;

    web_listener(asio::io_context& io, web_site& served) : acceptor(io), retry(io), site(served) {}
};

// A peer's address for a report line, made without allocating.
struct dotted_address {
    char text[16];
};

dotted_address dotted(std::uint32_t address)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    dotted_address made {};
    static_cast<void>(
        std::snprintf(made.text, sizeof made.text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]));
    return made;
}

// The address arrives in network byte order, its bytes in the order they are sent.
asio::ip::address_v4 address_of(std::uint32_t address)
{
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return asio::ip::address_v4 {bytes};
}

std::uint32_t address_of(const asio::ip::address_v4& address)
{
    std::uint32_t in_network_order = 0;
    const asio::ip::address_v4::bytes_type bytes = address.to_bytes();
    std::memcpy(&in_network_order, bytes.data(), bytes.size());
    return in_network_order;
}

// Asks the system for bytes that have arrived but are not yet read, and consumes none. A socket
// that fails the question counts as silent.
bool has_spoken(visit& holder)
{
    error_code error;
    return holder.stream.socket().available(error) > 0 && !error;
}

// A connection whose place has gone to a newer one; its handlers, woken by
// the close, let go of it.
void turn_out(visit& turned_out, std::uint32_t newcomer)
{
    // The peer is asked for before the close, as a closed socket no longer knows it; if it cannot
    // be had, the report shows 0.0.0.0.
    error_code error;
    const tcp::endpoint peer = turned_out.stream.socket().remote_endpoint(error);
    const std::uint32_t address = error ? 0 : address_of(peer.address().to_v4());
    static report_limit turned_out_reports;
    report_from_web_thread(
        turned_out_reports,
        "display_listener: --web: a connection from %s closed before its request was whole: its place "
        "went to one from %s (%u places for requests, %u an address)",
        dotted(address).text, dotted(newcomer).text, static_cast<unsigned>(MOST_VISITS),
        static_cast<unsigned>(MOST_VISITS_PER_PEER));
    // take_place has already written the newcomer into this place. Forgetting the number first
    // makes a later give_up_place by the old visit do nothing, where it would otherwise free the
    // newcomer's place.
    turned_out.place = NO_PLACE;
    close_visit(turned_out);
}

void welcome(web_site& site, web_tcp_socket&& socket)
{
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    // The peer may be gone already, and to_v4 throws for an address that is not IPv4. Returning
    // drops the socket, which closes it.
    if (error || !peer.address().is_v4())
        return;
    const std::uint32_t peer_address = address_of(peer.address().to_v4());
    auto visiting = std::make_shared<visit>(std::move(socket), site, is_loopback(peer_address));
    // The places get a plain pointer, which does not keep the visit alive; the shared_ptr does
    // that.
    const place_taken taken = take_place(site.places, peer_address, visiting.get(), has_spoken);
    if (taken.place == NO_PLACE) {
        static report_limit unplaced;
        report_from_web_thread(
            unplaced,
            "display_listener: --web: a connection from %s closed unanswered: all %u places for requests "
            "are being answered",
            dotted(peer_address).text, static_cast<unsigned>(MOST_VISITS));
        return;
    }
    // Set before read_request, so that the session knows its place from its first step.
    visiting->place = taken.place;
    if (taken.turned_out != nullptr)
        turn_out(*taken.turned_out, peer_address);
    read_request(visiting);
}

void accept_next(const std::shared_ptr<web_listener>& listening)
{
    listening->acceptor.async_accept([listening](error_code error, web_tcp_socket socket) {
        // The acceptor was closed or the accept cancelled; not arming another lets go of the
        // listener.
        if (error == asio::error::operation_aborted)
            return;
        if (error == asio::error::connection_aborted || error == asio::error::connection_reset) {
            accept_next(listening); // the peer's doing, gone before it was taken
            return;
        }
        if (error) {
            static report_limit unaccepted;
            report_from_web_thread(
                unaccepted, "display_listener: --web: cannot accept a connection: %s; trying again in %lld ms",
                error.message().c_str(), static_cast<long long>(ACCEPT_RETRY_TIME.count()));
            // A lasting failure would fail again at once and keep the loop spinning, so the next
            // accept is armed only from the timer.
            listening->retry.expires_after(ACCEPT_RETRY_TIME);
            listening->retry.async_wait([listening](error_code) { accept_next(listening); });
            return;
        }
        welcome(listening->site, std::move(socket));
        accept_next(listening);
    });
}

// Moves the viewer's socket to the event loop of `next` and makes it a
// viewer there; false, the socket as it was, where the system cannot move
// a socket (Windows before 8.1).
bool start_on_thread(web_site& site, web_audience& next, web_tcp_socket& socket,
                     http::request<http::empty_body>& upgrade)
{
    error_code error;
    // A socket is tied to the loop it was made on, so its handle is detached here, without closing
    // it, and adopted by a new socket on the other loop.
    const web_tcp_socket::native_handle_type handle = socket.release(error);
    if (error)
        return false;
    web_tcp_socket moved(*next.io);
    moved.assign(tcp::v4(), handle, error);
    if (error) {
        static report_limit unmoved;
        report_from_web_thread(
            unmoved, "display_listener: --web: a viewer closed: its connection cannot join its web thread: %s",
            error.message().c_str());
        // After the release no object owns the handle, so it is closed by hand, and the session's
        // count is returned because start_viewer will not run. The answer is still true: nothing
        // is left for hand_over to fall back on.
        close_socket(static_cast<socket_handle>(handle));
        give_back_session(site.counts);
        return true;
    }
    // From here only the other thread touches the socket and the request; the audience is captured
    // by reference and must outlive the posted call.
    asio::post(*next.io, [&next, moved = std::move(moved), upgrade = std::move(upgrade)]() mutable {
        start_viewer(next, std::move(moved), std::move(upgrade));
    });
    return true;
}

} // namespace

void hand_over(web_site& site, web_tcp_stream&& stream, http::request<http::empty_body>&& upgrade)
{
    web_audience& admission = *site.audiences[0];
    web_audience& next = *site.audiences[site.next_audience];
    // With three audiences the turns go 0, 1, 2, 0. The turn is used up even if the viewer then
    // stays on the admission's loop.
    site.next_audience = (site.next_audience + 1) % site.audience_count;
    stream.expires_never();
    web_tcp_socket socket = stream.release_socket();
    // A false from start_on_thread comes before anything is moved from, so the socket and the
    // request are still whole for the call below.
    if (&next != &admission && start_on_thread(site, next, socket, upgrade))
        return;
    start_viewer(admission, std::move(socket), std::move(upgrade));
}

bool start_web_server(web_site& site, std::uint32_t address, std::uint16_t port)
{
    auto listening = std::make_shared<web_listener>(*site.audiences[0]->io, site);
    const tcp::endpoint endpoint {address_of(address), port};
    error_code error;
    listening->acceptor.open(endpoint.protocol(), error);
    // Has to be set before the bind to count; on POSIX systems it lets a restarted listener bind
    // while old connections linger in TIME_WAIT.
    if (!error)
        listening->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        listening->acceptor.bind(endpoint, error);
    if (!error)
        listening->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Each step runs only if those before it succeeded, so this is the first failure. Returning
    // drops the sole reference to the listener and closes its socket.
    if (error) {
        report("display_listener: --web: cannot listen on %s:%u: %s", endpoint.address().to_string().c_str(),
               static_cast<unsigned>(port), error.message().c_str());
        return false;
    }
    accept_next(listening);
    return true;
}
