// What `magpie serve` is told on its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "magpie/magpie.hpp"
#include "serve/body.h"

namespace magpie::serve {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    unsigned threads = 0;                    // workers; 0: the number of cores
    uint64_t max_body = uint64_t{256} << 20; // larger bodies are refused (413)
    size_t max_header_bytes = 32 * 1024;     // request line and header fields (431)
    unsigned max_connections = 1024;         // open connections, busy or idle
    unsigned max_in_flight = 0;              // requests served or waiting; 0: 64 per worker, at least 256
    double request_timeout = 60;             // seconds from a request's first byte to its answer
    double idle_timeout = 5;                 // seconds an idle connection is kept
    double drain_timeout = 10;               // seconds in-flight requests get after SIGTERM
    unsigned keep_alive_requests = 1000;     // requests on one connection before it is closed
    SpillOptions spill;
    std::string allow_path_under;            // empty: path identification is off
    bool log_json = false;
    IdentifyOptions identify;
};

// Parses "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1) into options.
bool parse_listen(const std::string& text, ServeOptions& options, std::string& error);
// Parses a byte count with an optional K, M or G suffix (powers of 1024).
bool parse_size(const std::string& text, uint64_t& out);

}  // namespace magpie::serve
