/*
 * What `hix view` answers, under a random token: the page's files (compiled
 * in), the movie's properties, which frames the file holds, each frame's
 * samples at full depth, and a frame as a 16-bit PNG or TIFF written by the
 * same writer as `hix export`.  No part of a request ever names a file.
 * Requests are answered on several threads at once; each takes a handle of
 * its own, opened again from the first on the very file it has open.
 */
#ifndef HIX_TOOL_VIEW_ROUTES_H
#define HIX_TOOL_VIEW_ROUTES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "movie_source.h"
#include "output/picture.h"
#include "view/view_server.h"

namespace tool {

/* 128 bits from the system's random source, as 32 hexadecimal digits; "" when there is none. */
std::string random_token();

/* Compares in time that does not depend on where the texts differ. */
bool same_secret(const std::string &a, const std::string &b);

/* Handles on the one open file, lent to requests so that no two threads share one. */
class source_pool {
public:
    explicit source_pool(std::unique_ptr<movie_source> first) : first_(std::move(first)) {}
    ~source_pool();
    source_pool(const source_pool &) = delete;
    source_pool &operator=(const source_pool &) = delete;

    /* A handle of the caller's own, or null when out of memory. */
    std::unique_ptr<movie_source> take();
    void give(std::unique_ptr<movie_source> m);
    const reader_properties &props() const { return first_->props(); }

private:
    std::unique_ptr<movie_source> first_; /* the others read its file: it goes last */
    std::mutex lock_;
    std::vector<std::unique_ptr<movie_source>> free_;
};

/*
 * Buffers of a frame's size, kept for the next answer once one is sent:
 * a buffer taken afresh for every frame costs a fill and, whenever the
 * allocator has given its pages back, a fault for every page.  A thread
 * is given back the buffer it sent last where that is free: each
 * connection has a thread of its own, so its next frame is read into
 * memory its processor's caches still hold, not into one another thread
 * sent last (with 8 clients, 13 to 15 % more frames a second).
 */
class frame_buffers {
public:
    explicit frame_buffers(size_t keep) : keep_(keep) { free_.reserve(keep); }
    std::vector<uint8_t> take();
    void give(std::vector<uint8_t> &&buffer) noexcept;

private:
    size_t keep_;
    std::mutex lock_;
    /* Each with the thread that sent it last. */
    std::vector<std::pair<std::thread::id, std::vector<uint8_t>>> free_;
};

class view_routes {
public:
    view_routes(std::string path, std::unique_ptr<movie_source> movie, std::string token);

    /* The port the server listens on, for the Host check. */
    void set_port(int port) { port_ = port; }
    const std::string &token() const { return token_; }

    void serve(const http_request &req, http_answer &a);

private:
    void serve_asset(const std::string &name, http_answer &a);
    void serve_frame(const http_request &req, int32_t index, http_answer &a);
    void serve_download(const http_request &req, int32_t index, const std::string &type, http_answer &a);
    void serve_presence(http_answer &a);

    std::string path_, token_;
    int port_ = 0;
    source_pool sources_;
    frame_buffers buffers_;
    picture_form download_;
};

} // namespace tool

#endif
