#include "trv/common/eventlog.hpp"
#include "trv/common/threads.hpp"
#include "trv/metrics/exposition.hpp"
#include "trv/metrics/http_request.hpp"
#include "trv/metrics/metrics.hpp"
#include "trv/metrics/metrics_types.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace trv {

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread waits in one poll before it looks at the settings
// and whether the daemon record is being torn down.
constexpr int POLL_MS = 100;
// A listener that could not be opened is tried again this often.
constexpr auto RETRY = std::chrono::seconds(5);
// What a connection may hold of requests not yet answered: a whole head and
// the largest body taken.
constexpr size_t INPUT_MAX = 2 * HTTP_HEAD_MAX;
// After the last answer on a closing connection, the input is read and
// thrown away this long (so that the kernel does not reset the connection
// over unread input before the client has the answer).
constexpr auto LINGER = std::chrono::seconds(2);
// A connection this long without a request may give its place to a new one.
constexpr auto IDLE_GRACE = std::chrono::seconds(1);

struct CONNECTION {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool close_after = false; // close once `out` is written
    bool draining = false;    // written and shut down: reading until end
    Clock::time_point last;   // the last byte read or written
    Clock::time_point first;  // the first byte of the request being read
};

struct METRICSTHREAD {
    CoreState *t;
    METRICSSTATE *m;
};

class Server {
  public:
    Server(CoreState &t, METRICSSTATE &m) : t_(t), m_(m) {}
    ~Server() {
        for (auto &c : conns_) drop(c);
        stop_listening();
    }

    void turn() {
        settings();
        pollfd fds[METRICS_CONNECTIONS + 1];
        int n = 0;
        int open = 0;
        for (auto &c : conns_) {
            if (c.fd < 0) continue;
            ++open;
            short ev = 0;
            if (c.sent < c.out.size())
                ev = POLLOUT;
            else if (!c.close_after || c.draining)
                ev = POLLIN;
            fds[n++] = {c.fd, ev, 0};
        }
        int listen_at = -1;
        if (listener_ >= 0 && (open < METRICS_CONNECTIONS || idle_one(Clock::now()) != nullptr)) {
            listen_at = n;
            fds[n++] = {listener_, POLLIN, 0};
        }
        int ready = poll(fds, static_cast<nfds_t>(n), POLL_MS);
        Clock::time_point now = Clock::now();
        if (ready > 0) {
            int k = 0;
            for (auto &c : conns_) {
                if (c.fd < 0) continue;
                if (fds[k].revents) serve(c, fds[k].revents, now);
                ++k;
            }
            if (listen_at >= 0 && (fds[listen_at].revents & POLLIN)) accept_all(now);
        }
        for (auto &c : conns_) expire(c, now);
    }

  private:
    // Follows the published settings: listens where they say, or not at all.
    void settings() {
        unsigned long g = m_.view.generation();
        if (g != seen_generation_) {
            seen_generation_ = g;
            std::shared_ptr<const METRICSVIEW> v = m_.view.read();
            METRICSCONF want = v ? v->conf : METRICSCONF{};
            if (!(want == wanted_)) {
                wanted_ = want;
                for (auto &c : conns_) drop(c);
                stop_listening();
                told_ = false;
                retry_at_ = Clock::time_point{};
            }
        }
        if (wanted_.on && listener_ < 0 && Clock::now() >= retry_at_) start_listening();
    }

    void start_listening() {
        char where[32];
        metrics_address_text(wanted_, where, sizeof where);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(wanted_.port);
        memcpy(&sa.sin_addr, wanted_.addr.b, 4);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
            int e = errno;
            if (fd >= 0) close(fd);
            m_.listen_error.store(e);
            m_.listening.store(0);
            retry_at_ = Clock::now() + RETRY;
            if (!told_) log_msg(t_, 3, "cannot serve metrics on %s (errno=%d)", where, e);
            told_ = true;
            return;
        }
        listener_ = fd;
        m_.listen_error.store(0);
        m_.listening.store(1);
        log_msg(t_, 6, "serving metrics on http://%s/metrics", where);
    }

    void stop_listening() {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        m_.listening.store(0);
    }

    // The connection that waits for nothing (no request begun, no answer
    // unsent) and has done so longest: a newcomer takes its place when all
    // are in use, so that idle keep-alive connections cannot lock a scraper
    // out.
    CONNECTION *idle_one(Clock::time_point now) {
        CONNECTION *oldest = nullptr;
        for (auto &c : conns_)
            if (c.fd >= 0 && c.in.empty() && c.out.empty() && !c.draining &&
                now - c.last >= IDLE_GRACE && (!oldest || c.last < oldest->last))
                oldest = &c;
        return oldest;
    }

    void accept_all(Clock::time_point now) {
        for (;;) {
            CONNECTION *free = nullptr;
            for (auto &c : conns_)
                if (c.fd < 0) free = &c;
            if (!free) free = idle_one(now);
            if (!free) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            drop(*free);
            free->fd = fd;
            free->last = now;
        }
    }

    void drop(CONNECTION &c) {
        if (c.fd >= 0) close(c.fd);
        c = CONNECTION{};
    }

    void serve(CONNECTION &c, short revents, Clock::time_point now) {
        if (revents & POLLOUT) {
            ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return drop(c);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
                c.last = now;
            }
            if (c.sent < c.out.size()) return;
            c.out.clear();
            c.sent = 0;
            if (c.close_after) {
                shutdown(c.fd, SHUT_WR);
                c.draining = true;
                c.first = now;
                return;
            }
            answer(c, now); // a pipelined request may wait behind
            return;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL) && !(revents & POLLIN)) return drop(c);
        if (!(revents & POLLIN)) return;
        char buf[4096];
        size_t room = c.draining ? sizeof buf : INPUT_MAX - c.in.size();
        if (room > sizeof buf) room = sizeof buf;
        ssize_t n = recv(c.fd, buf, room, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(c);
        if (n < 0) return;
        c.last = now;
        if (c.draining) return;
        if (c.in.empty()) c.first = now;
        c.in.append(buf, static_cast<size_t>(n));
        answer(c, now);
    }

    // Answers the request at the head of the input, if it is whole.
    void answer(CONNECTION &c, Clock::time_point now) {
        if (c.in.empty()) return;
        HTTPREQUEST r = http_read_request(c.in.data(), c.in.size());
        if (r.verdict == HttpVerdict::NEED_MORE) {
            if (c.in.size() >= INPUT_MAX) { // cannot happen: the reader bounds it first
                r.verdict = HttpVerdict::TOO_LARGE;
            } else {
                return;
            }
        }
        bool metrics = r.verdict == HttpVerdict::GET || r.verdict == HttpVerdict::HEAD;
        const std::string *body = nullptr;
        std::string error;
        if (metrics) {
            body = &exposition();
            m_.scrapes.fetch_add(1, std::memory_order_relaxed);
        } else {
            error = http_error_body(r.verdict);
            body = &error;
        }
        c.out = http_response_head(r, body->size());
        if (!r.head) c.out += *body;
        c.sent = 0;
        if (http_closes(r.verdict) || !r.keep_alive) {
            c.close_after = true;
            c.in.clear();
        } else {
            c.in.erase(0, r.consumed);
            c.first = now;
        }
    }

    // The exposition of the view last published, made again only when a
    // newer one came.
    const std::string &exposition() {
        // The generation first: a record newer than it is rendered again at
        // the next scrape, never an older one kept.
        unsigned long g = m_.view.generation();
        std::shared_ptr<const METRICSVIEW> v = m_.view.read();
        if (v && g != rendered_generation_) {
            metrics_render(*v, text_);
            rendered_generation_ = g;
        }
        return text_;
    }

    void expire(CONNECTION &c, Clock::time_point now) {
        if (c.fd < 0) return;
        using std::chrono::milliseconds;
        if (c.draining) {
            if (now - c.first > LINGER) drop(c);
            return;
        }
        if (now - c.last > milliseconds(METRICS_IDLE_MS)) return drop(c);
        // A request trickling in a byte at a time is not let to hold a place.
        if (!c.in.empty() && c.out.empty() && now - c.first > milliseconds(METRICS_REQUEST_MS))
            drop(c);
    }

    CoreState &t_;
    METRICSSTATE &m_;
    CONNECTION conns_[METRICS_CONNECTIONS];
    int listener_ = -1;
    METRICSCONF wanted_;
    unsigned long seen_generation_ = ~0ul;
    bool told_ = false;
    Clock::time_point retry_at_;
    std::string text_;
    unsigned long rendered_generation_ = ~0ul;
};

void *metrics_thread(void *arg) {
    METRICSTHREAD a = *static_cast<METRICSTHREAD *>(arg);
    delete static_cast<METRICSTHREAD *>(arg);
    // Signals are the main thread's (its alarm must wake its own poll).
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Server server(*a.t, *a.m);
    while (worker_sleep(*a.t, std::chrono::milliseconds(0))) server.turn();
    return nullptr;
}

} // namespace

void metrics_thread_start(CoreState &t, METRICSSTATE &m) {
    if (m.thread_started.exchange(true)) return;
    auto *arg = new METRICSTHREAD{&t, &m};
    if (!thread_start(t, metrics_thread, arg)) {
        delete arg;
        m.thread_started.store(false);
    }
}

bool metrics_parse_address(const char *text, METRICSCONF &c) {
    unsigned a[4], port;
    char tail;
    int n = sscanf(text, "%3u.%3u.%3u.%3u:%5u%c", &a[0], &a[1], &a[2], &a[3], &port, &tail);
    if (n != 5 || port < 1 || port > 65535) return false;
    for (unsigned x : a)
        if (x > 255) return false;
    // sscanf takes blanks and signs a strict reader would not.
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ':')) return false;
    c.on = true;
    for (int i = 0; i < 4; ++i) c.addr.b[i] = static_cast<uint8_t>(a[i]);
    c.port = static_cast<uint16_t>(port);
    return true;
}

void metrics_address_text(const METRICSCONF &c, char *out, size_t size) {
    if (!c.on)
        snprintf(out, size, "off");
    else
        snprintf(out, size, "%u.%u.%u.%u:%u", c.addr.b[0], c.addr.b[1], c.addr.b[2], c.addr.b[3],
                 c.port);
}

} // namespace trv
