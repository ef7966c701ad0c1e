/*
 * The HTTP server under `hix view`, on libmicrohttpd, a thread for each
 * connection: a request's work (a frame read from a cold disk, a frame
 * encoded as PNG or TIFF) never holds up another connection, and there is
 * no shared pool of workers for slow or idle clients to take: such a client
 * holds one sleeping thread, a little memory and a descriptor, within the
 * limits below, and is closed when its time is up.  What one client can
 * cost is bounded here, whatever the routes:
 *
 * - a request line and headers of at most 64 KiB together (each connection's
 *   memory; more is refused with 414 or 431) and at most 100 header lines;
 * - 10 s to receive a whole request, counted from the connection's start or
 *   the end of its last answer, and 10 s without progress while answering
 *   (so an idle kept-alive connection is closed after 10 s);
 * - 1000 connections in all and 500 from one address; once 3/4 of either
 *   are taken, connections waiting for a request are closed after 1 s;
 * - at most 256 MiB of answers' bodies waiting to be sent, in all, asked
 *   for before a body is made (more is refused with 503 while any is out);
 *   once half of it is taken, an answer that has taken 2 s closes its
 *   connection, so clients that ask and never read cannot hold the memory
 *   of many frames;
 * - each connection's send buffer is 512 KiB (the system's own tuning
 *   would take 4 MiB on loopback), so a client that stops reading holds
 *   little of the system's memory too;
 * - a failed allocation is answered with 503 when an answer can be made,
 *   else the connection is closed; never the process;
 * - pipelined requests are answered one after another in order;
 * - stop() closes every connection at once.
 *
 * It listens on 127.0.0.1 only, on a socket of its own with SO_REUSEADDR
 * and never SO_REUSEPORT (with which another program of the same user could
 * bind the same port and take half of the connections).  It answers GET
 * and HEAD, whole bodies only: no byte ranges and no Accept-Ranges.
 */
#ifndef HIX_TOOL_VIEW_SERVER_H
#define HIX_TOOL_VIEW_SERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tool {

/* Whatever keeps an answer's bytes alive until they are sent. */
class body_owner {
public:
    virtual ~body_owner() = default;
};

/* One request, as the routes see it: the raw path (not decoded) and its headers. */
struct http_request {
    std::string method, path;
    std::function<std::string(const char *name)> header; /* "" when absent */
    /*
     * Asks for room for a body of bytes before it is made: false when the
     * answers waiting to be sent already hold too much (answer busy() then).
     */
    std::function<bool(size_t bytes)> reserve;
};

struct http_answer {
    int status = 200;
    std::string type; /* Content-Type; none when empty */
    std::vector<std::pair<std::string, std::string>> headers;
    /* The body: size bytes at data, kept alive by owner (none when data is static). */
    const void *data = nullptr;
    size_t size = 0;
    std::unique_ptr<body_owner> owner;
    /* Or: the first size bytes of a file in memory, sent from the kernel and closed after. */
    int memory_fd = -1;

    http_answer() = default;
    http_answer(http_answer &&other) noexcept { *this = std::move(other); }
    http_answer &operator=(http_answer &&other) noexcept;
    ~http_answer();

    /* The body as a text of its own. */
    void set_text(int status, std::string text, const char *type);
    /* 503, with Retry-After, for a request refused room by reserve(). */
    void busy();
};

/* Headers every answer carries: no caching, no sniffing, the page allowed only its own script and style. */
extern const char *const security_headers[][2];

class http_server {
public:
    using handler = std::function<void(const http_request &, http_answer &)>;

    /* Listens on 127.0.0.1:port (0: any free port); false with why when it cannot. */
    bool listen(int port, std::string &why);
    int port() const { return port_; }

    /* Serves on threads of its own until stop(); false with why when they cannot start. */
    bool start(handler h, std::string &why);

    /*
     * Closes connections that took too long to send a request; call every
     * quarter of a second or so.
     */
    void sweep();

    /* Closes every connection and ends the threads. */
    void stop();

    http_server();
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    struct state;

private:
    std::unique_ptr<state> s_;
    int port_ = 0;
};

} // namespace tool

#endif
