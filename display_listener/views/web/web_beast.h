// Boost.Beast and Asio as the web view uses them. GCC 12 in C++20 needs
// <utility> before Asio's headers, so every web file includes this one.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// The web view's sockets name their event loop's executor by type: each
// operation in flight then holds a pointer to the loop, not a polymorphic
// executor, of which every viewer's read, write and timer hold several.
using web_executor = asio::io_context::executor_type;
using web_tcp_socket = asio::basic_stream_socket<tcp, web_executor>;

// How long a visitor has for its request's head, and a viewer for its
// WebSocket handshake.
constexpr std::chrono::seconds HANDSHAKE_TIME {5};
