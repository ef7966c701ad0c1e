#include "view/view_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

namespace tool {

const char *const security_headers[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {nullptr, nullptr},
};

http_answer::~http_answer()
{
    if (memory_fd >= 0)
        ::close(memory_fd);
}

http_answer &http_answer::operator=(http_answer &&other) noexcept
{
    if (this != &other) {
        if (memory_fd >= 0)
            ::close(memory_fd);
        status = other.status;
        type = std::move(other.type);
        headers = std::move(other.headers);
        data = other.data;
        size = other.size;
        owner = std::move(other.owner);
        memory_fd = other.memory_fd;
        other.memory_fd = -1;
    }
    return *this;
}

namespace {
struct text_body : body_owner {
    std::string text;
};

/* What one client may cost; see view_server.h. */
constexpr size_t connection_memory = 64 * 1024;
constexpr size_t connection_stack = 512 * 1024; /* of each connection's thread: only what is touched is resident */
constexpr unsigned most_headers = 100;
constexpr unsigned most_connections = 1000;
constexpr unsigned most_from_one_address = 500;
constexpr unsigned idle_seconds = 10;
constexpr std::chrono::seconds request_time{10};
constexpr std::chrono::seconds crowded_request_time{1};
/*
 * Bodies made for answers not yet sent, in all: past this a further one is
 * refused with 503 (unless none is out), and past half of it an answer
 * that has taken 2 s closes its connection, so clients that ask for frames
 * and never read them cannot hold the memory of many.
 */
constexpr size_t most_bytes_out = size_t{256} << 20;
constexpr std::chrono::seconds crowded_answer_time{2};
/*
 * Each connection's send buffer, asked for (the system doubles it for its
 * own accounting) in place of the system's tuning, which grows it to 4 MiB
 * on loopback: a frame of 2 MB then went into the socket with one call, all
 * of it copied before the client read any, into memory that was cold by the
 * time the client freed it.  With 512 KiB the client reads the frame while
 * the rest is still being sent, and the same memory comes round again
 * while it is warm: 8 clients got about 40 % more frames a second, one
 * client as many as before.  All the buffer is for is loopback.
 */
constexpr int send_buffer_bytes = 256 * 1024;

using clock = std::chrono::steady_clock;

/* A connection as the sweep sees it. */
struct connection_entry {
    int fd = -1;
    uint32_t address = 0;
    clock::time_point waiting_since; /* for a request: since the start, or the end of the last answer */
    bool answering = false;          /* a request is in and not yet answered */
    size_t bytes_out = 0;            /* of that answer's body, counted in bytes_out of the server */
    clock::time_point answer_since;
    bool closing = false;
};

const char out_of_memory_text[] = "{\"error\":\"out of memory\"}";
} // namespace

struct http_server::state {
    MHD_Daemon *daemon = nullptr;
    int listen_fd = -1;
    handler serve;
    std::mutex lock; /* over what follows */
    std::set<connection_entry *> connections;
    std::map<uint32_t, unsigned> per_address;
    size_t bytes_out = 0;
};

void http_answer::set_text(int code, std::string text, const char *content_type)
{
    auto body = std::make_unique<text_body>();
    body->text = std::move(text);
    status = code;
    type = content_type;
    data = body->text.data();
    size = body->text.size();
    owner = std::move(body);
}

void http_answer::busy()
{
    *this = http_answer();
    set_text(503, "{\"error\":\"busy: too many answers are waiting to be read; ask again\"}", "application/json");
    headers.emplace_back("Retry-After", "1");
}

namespace {
/* Room for bytes more of e's answer; see most_bytes_out. */
bool reserve(http_server::state *s, connection_entry *e, size_t bytes)
{
    if (!e)
        return true; /* untracked for want of memory: not counted */
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->bytes_out > 0 && (bytes > most_bytes_out || s->bytes_out > most_bytes_out - bytes))
        return false;
    s->bytes_out += bytes;
    e->bytes_out += bytes;
    e->answer_since = clock::now();
    return true;
}

void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode what)
{
    auto *s = static_cast<http_server::state *>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (fd)
            setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
        auto *e = new (std::nothrow) connection_entry;
        if (!e)
            return; /* untracked: the library's own idle timeout still holds for it */
        const MHD_ConnectionInfo *peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        e->fd = fd ? fd->connect_fd : -1;
        if (peer && peer->client_addr && peer->client_addr->sa_family == AF_INET) {
            sockaddr_in in;
            std::memcpy(&in, peer->client_addr, sizeof in);
            e->address = in.sin_addr.s_addr;
        }
        e->waiting_since = clock::now();
        {
            std::lock_guard<std::mutex> hold(s->lock);
            try {
                s->connections.insert(e);
            } catch (const std::bad_alloc &) {
                delete e;
                return;
            }
            try {
                ++s->per_address[e->address];
            } catch (const std::bad_alloc &) {
                s->connections.erase(e);
                delete e;
                return;
            }
        }
        *socket_context = e;
    } else if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto *e = static_cast<connection_entry *>(*socket_context);
        if (!e)
            return;
        {
            /* Before the library closes the descriptor: the sweep never shuts down another's. */
            std::lock_guard<std::mutex> hold(s->lock);
            s->bytes_out -= e->bytes_out;
            s->connections.erase(e);
            auto at = s->per_address.find(e->address);
            if (at != s->per_address.end() && --at->second == 0)
                s->per_address.erase(at);
        }
        delete e;
        *socket_context = nullptr;
    }
}

connection_entry *entry_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_entry *>(info->socket_context) : nullptr;
}

void on_completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode)
{
    auto *s = static_cast<http_server::state *>(cls);
    if (connection_entry *e = entry_of(c)) {
        std::lock_guard<std::mutex> hold(s->lock);
        e->answering = false;
        e->waiting_since = clock::now();
        s->bytes_out -= e->bytes_out;
        e->bytes_out = 0;
    }
}

/* Paths stay as they came: no route has a %, so an escape only ever reaches a 404. */
size_t keep_escapes(void *, MHD_Connection *, char *text)
{
    return std::strlen(text);
}

void free_owner(void *owner)
{
    delete static_cast<body_owner *>(owner);
}

/* The answer as the library's response, with the security headers; null when memory ran out. */
MHD_Response *response_of(http_answer &a)
{
    MHD_Response *r = nullptr;
    if (a.memory_fd >= 0) {
        r = MHD_create_response_from_fd(a.size, a.memory_fd);
        if (r)
            a.memory_fd = -1; /* the response closes it */
    } else if (a.owner) {
        body_owner *owner = a.owner.release();
        r = MHD_create_response_from_buffer_with_free_callback_cls(a.size, const_cast<void *>(a.data), free_owner,
                                                                   owner);
        if (!r)
            delete owner;
    } else {
        r = MHD_create_response_from_buffer(a.size, const_cast<void *>(a.data ? a.data : ""), MHD_RESPMEM_PERSISTENT);
    }
    if (!r)
        return nullptr;
    bool ok = true;
    for (size_t i = 0; security_headers[i][0]; ++i)
        ok = ok && MHD_add_response_header(r, security_headers[i][0], security_headers[i][1]) == MHD_YES;
    if (!a.type.empty())
        ok = ok && MHD_add_response_header(r, "Content-Type", a.type.c_str()) == MHD_YES;
    for (const auto &h : a.headers)
        ok = ok && MHD_add_response_header(r, h.first.c_str(), h.second.c_str()) == MHD_YES;
    if (!ok) {
        MHD_destroy_response(r);
        return nullptr;
    }
    return r;
}

/* 503 when even that can be made, else MHD_NO: the library closes the connection. */
MHD_Result answer_out_of_memory(MHD_Connection *c) noexcept
{
    try {
        http_answer a;
        a.status = 503;
        a.type = "application/json";
        a.data = out_of_memory_text;
        a.size = sizeof out_of_memory_text - 1;
        MHD_Response *r = response_of(a);
        if (!r)
            return MHD_NO;
        const MHD_Result queued = MHD_queue_response(c, 503, r);
        MHD_destroy_response(r);
        return queued;
    } catch (...) {
        return MHD_NO;
    }
}

MHD_Result count_header(void *count, MHD_ValueKind, const char *, const char *)
{
    ++*static_cast<unsigned *>(count);
    return MHD_YES;
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *, const char *,
                      size_t *upload_size, void **request_context)
{
    auto *s = static_cast<http_server::state *>(cls);
    static char headers_in, answered;
    if (*request_context == &answered) {
        *upload_size = 0; /* a body after the answer is dropped; the connection closes after it */
        return MHD_YES;
    }
    if (*request_context == nullptr) {
        *request_context = &headers_in;
        /*
         * A request without a body is answered on the next call, once the
         * library holds it whole: an answer queued now would make it close
         * the connection after it, and drop any request pipelined behind.
         * One with a body, or of another method, is answered now, and the
         * connection closed after it.
         */
        const bool bodiless = (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) &&
                              !MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length") &&
                              !MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
        if (bodiless)
            return MHD_YES;
    }
    *request_context = &answered;
    connection_entry *e = entry_of(c);
    if (e) {
        std::lock_guard<std::mutex> hold(s->lock);
        e->answering = true;
    }
    try {
        http_answer a;
        unsigned headers = 0;
        MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &headers);
        if (headers > most_headers) {
            a.set_text(431, "{\"error\":\"more than " + std::to_string(most_headers) + " header lines\"}",
                       "application/json");
        } else {
            http_request req;
            req.method = method;
            req.path = url;
            req.header = [c](const char *name) {
                const char *v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
                return std::string(v ? v : "");
            };
            req.reserve = [s, e](size_t bytes) { return reserve(s, e, bytes); };
            s->serve(req, a);
        }
        if (e) {
            /* What the body holds now, in place of what was reserved for it. */
            const size_t bytes = a.owner || a.memory_fd >= 0 ? a.size : 0;
            std::lock_guard<std::mutex> hold(s->lock);
            s->bytes_out = s->bytes_out - e->bytes_out + bytes;
            e->bytes_out = bytes;
            e->answer_since = clock::now();
        }
        MHD_Response *r = response_of(a);
        if (!r)
            return answer_out_of_memory(c);
        const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
        MHD_destroy_response(r);
        return queued;
    } catch (const std::bad_alloc &) {
        return answer_out_of_memory(c);
    } catch (...) {
        return MHD_NO;
    }
}
} // namespace

http_server::http_server() : s_(new state) {}

http_server::~http_server()
{
    stop();
    if (s_->listen_fd >= 0)
        ::close(s_->listen_fd);
}

bool http_server::listen(int port, std::string &why)
{
    /* Room for every connection allowed, and the movie's file besides. */
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 4096) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, 511) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    s_->listen_fd = fd;
    port_ = ntohs(at.sin_port);
    return true;
}

bool http_server::start(handler h, std::string &why)
{
    s_->serve = std::move(h);
    const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC;
    s_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, s_.get(), MHD_OPTION_LISTEN_SOCKET,
                                  s_->listen_fd, MHD_OPTION_THREAD_STACK_SIZE, connection_stack,
                                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, MHD_OPTION_CONNECTION_LIMIT,
                                  most_connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, most_from_one_address,
                                  MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_NOTIFY_CONNECTION,
                                  on_connection, s_.get(), MHD_OPTION_NOTIFY_COMPLETED, on_completed, s_.get(),
                                  MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1,
                                  MHD_OPTION_END);
    if (!s_->daemon) {
        why = "the HTTP server could not start";
        return false;
    }
    s_->listen_fd = -1; /* the server's now: it closes it */
    return true;
}

void http_server::sweep()
{
    const clock::time_point now = clock::now();
    std::lock_guard<std::mutex> hold(s_->lock);
    const bool crowded = s_->connections.size() > most_connections * 3 / 4;
    const bool answers_crowded = s_->bytes_out > most_bytes_out / 2;
    for (connection_entry *e : s_->connections) {
        if (e->closing || e->fd < 0)
            continue;
        if (e->answering) {
            if (answers_crowded && e->bytes_out > 0 && now - e->answer_since >= crowded_answer_time) {
                ::shutdown(e->fd, SHUT_RDWR);
                e->closing = true;
            }
            continue;
        }
        const auto from = s_->per_address.find(e->address);
        const bool address_crowded = from != s_->per_address.end() && from->second > most_from_one_address * 3 / 4;
        if (now - e->waiting_since >= (crowded || address_crowded ? crowded_request_time : request_time)) {
            /* The connection's thread sees the end and closes it. */
            ::shutdown(e->fd, SHUT_RDWR);
            e->closing = true;
        }
    }
}

void http_server::stop()
{
    if (s_->daemon) {
        MHD_stop_daemon(s_->daemon);
        s_->daemon = nullptr;
    }
    std::lock_guard<std::mutex> hold(s_->lock);
    for (connection_entry *e : s_->connections)
        delete e;
    s_->connections.clear();
    s_->per_address.clear();
}

} // namespace tool
