/*
 * Serves the log page over HTTP, one Connection object for each accepted socket. Every pending
 * read or write handler holds a shared_ptr to its connection. The connection is freed once a
 * handler returns without starting another operation. Each request gets a fresh parser with a body
 * limit and an idle deadline. GET and HEAD are answered with AgentState's page and anything else
 * with 405; another read follows only if the response kept the connection alive.
 */
#include "vantorel/service/http.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace vantorel {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A request carries no body worth reading; a silent peer is dropped so that
// idle connections cannot pile up.
constexpr size_t BODY_LIMIT = 8192;
constexpr std::chrono::seconds IDLE_LIMIT{30};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(boost::asio::ip::tcp::socket socket, const AgentState &state)
        : stream_(std::move(socket)), state_(state) {}

    void run() {
        // Starts the first read on the stream's executor, the strand the accept gave the socket,
        // so all of this connection's handlers run in turn there.
        boost::asio::dispatch(stream_.get_executor(),
                              [self = shared_from_this()] { self->read(); });
    }

  private:
    void read() {
        // A beast request parser handles a single message, so each request gets a new one.
        parser_.emplace();
        parser_->body_limit(BODY_LIMIT);
        // The deadline is set again for each read; if it expires, the read fails and on_read drops
        // the connection.
        stream_.expires_after(IDLE_LIMIT);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) {
            // The peer closed cleanly, so the send side is closed too; returning without a new
            // operation releases the connection.
            stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) return; // time-out, reset, or a request past the limits: drop it
        const auto &request = parser_->get();
        response_ = {};
        response_.version(request.version());
        // on_write reads this back to decide whether to wait for another request.
        response_.keep_alive(request.keep_alive());
        auto method = request.method();
        if (method == http::verb::get || method == http::verb::head) {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "text/html; charset=utf-8");
            response_.body() = state_.page();
            // Content-Length is set from the full page before the body is cleared for HEAD, so
            // HEAD reports the same length as GET.
            response_.prepare_payload();
            if (method == http::verb::head) response_.body().clear();
        } else {
            response_.result(http::status::method_not_allowed);
            response_.set(http::field::allow, "GET, HEAD");
            response_.prepare_payload();
        }
        stream_.expires_after(IDLE_LIMIT);
        http::async_write(
            stream_, response_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        if (ec) return;
        if (!response_.keep_alive()) {
            stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            return;
        }
        read();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    // Only a reference is held, so the AgentState must outlive every connection.
    const AgentState &state_;
};

} // namespace

void http_serve(boost::asio::ip::tcp::socket socket, const AgentState &state) {
    std::make_shared<Connection>(std::move(socket), state)->run();
}

} // namespace vantorel
