/*
 * Takes the command line that follows "serve" through to an exit status. serve_main() catches
 * exceptions that escape run_service(), which lets CLI11 fill a ServeOptions, turns the size and
 * address texts into numbers, checks the folders, and then builds Metrics, Service and Server as
 * locals before calling listen() and run(). The order matters: the later objects hold references
 * to the earlier ones, and a bad setting is reported before the port is opened. Status 2 means the
 * command line or a folder was refused, 1 that listening, setting up or a full drain failed, and 0
 * a complete stop or a help request.
 */
#include "serve/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "magpie/fi.h"
#include "serve/options.h"
#include "serve/path_guard.h"
#include "serve/request_log.h"
#include "serve/server.h"
#include "serve/service.h"

namespace magpie::serve {

// Reads decimal digits, then an optional suffix in either case, as a power of 1024: "32K" gives n
// = 32 and shift = 10, so 32768. Signs, leading spaces and fractions are refused ("1.5G" leaves
// the suffix ".5g"). out is written on success alone, so a refused text leaves the default in
// place.
bool parse_size(const std::string& text, uint64_t& out) {
    uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p == text.data()) return false;
    std::string suffix(p, end);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == "ib" || suffix == "b") suffix.clear();
    unsigned shift = 0;
    if (suffix.empty()) shift = 0;
    else if (suffix == "k" || suffix == "kib") shift = 10;
    else if (suffix == "m" || suffix == "mib") shift = 20;
    else if (suffix == "g" || suffix == "gib") shift = 30;
    else return false;
    // Tested before shifting, because an unsigned shift would silently drop the high bits. With G
    // the largest n is 17179869183; one more would need a 65th bit.
    if (n > (UINT64_MAX >> shift)) return false;
    out = n << shift;
    return true;
}

// Accepts PORT, HOST:PORT or [ADDR]:PORT; a bare port keeps the host already in options. options
// changes after all checks pass, never halfway.
bool parse_listen(const std::string& text, ServeOptions& options, std::string& error) {
    std::string host = options.host, port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1, "::1", and
        // the port starts at index 6. The brackets are dropped because getaddrinfo() takes the
        // bare address.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // from_chars leaves value alone when it fails. Comparing p with the end refuses trailing
    // characters such as "80x", and the empty host check refuses ":8080".
    int value = -1;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || ec != std::errc() || p != port.data() + port.size() || value < 0 || value > 65535) {
        error = "--listen takes HOST:PORT (a port from 0 to 65535; 0 picks a free one)";
        return false;
    }
    options.host = host;
    options.port = value;
    return true;
}

namespace {

const char kFooter[] = R"(
Endpoints:
  POST /identify[?name=N&explain=1]   the body's identification as JSON (the object of magpie --json)
  GET  /identify?path=P               a file under --allow-path-under DIR
  PUT  /detect/stream                 the MIME type as plain text (compatibility endpoint)
  GET  /types, /types/ID              the catalogue as JSON
  GET  /healthz, /metrics             liveness; counters in the Prometheus text format

Example:
  magpie serve --listen 127.0.0.1:8080 &
  curl --data-binary @report.docx 'http://127.0.0.1:8080/identify?name=report.docx'
)";

// A CLI11 validator and transform for byte counts with suffixes.
void add_size_option(CLI::App& app, const char* name, uint64_t& target, const char* help) {
    // The callback runs inside app.parse(), later than this call, and writes through the captured
    // reference: target must outlive the parse. The thrown ValidationError is a ParseError, so
    // run_service() handles it like any other bad option.
    app.add_option_function<std::string>(
           name,
           [&target, name](const std::string& v) {
               if (!parse_size(v, target)) throw CLI::ValidationError(name, "a byte count, optionally with K, M or G");
           },
           help)
        ->type_name("BYTES");
}

// Bodies past the threshold go to the spill folder: one that is missing or
// cannot be written is refused at the start, not found out per request.
bool usable_spill_dir(const std::string& dir, std::string& error) {
    struct stat st {};
    const char* why = nullptr;
    // The first failing test gives the reason. Creating files in a folder takes both write and
    // search permission, hence W_OK together with X_OK.
    if (::stat(dir.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISDIR(st.st_mode)) why = "not a folder";
    else if (::access(dir.c_str(), W_OK | X_OK) != 0) why = std::strerror(errno);
    if (why) error = "--spill-dir " + dir + ": " + why;
    return why == nullptr;
}

int run_service(int argc, char** argv) {
    ServeOptions o;
    // hardware_concurrency() may answer 0 when the number of cores is unknown.
    o.threads = std::max(1u, std::thread::hardware_concurrency());
    CLI::App app{"magpie serve: identification as an HTTP service", "magpie serve"};
    app.footer(kFooter);
    std::string listen = "127.0.0.1:8080";
    app.add_option("--listen", listen, "address and port to listen on (default 127.0.0.1:8080; port 0 picks one)");
    app.add_option("--threads", o.threads, "worker threads serving requests (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u));
    // The size options write to 64-bit locals, which start from the defaults in ServeOptions and
    // are copied back after parsing, since some of the fields are size_t.
    uint64_t max_body = o.max_body, max_header = o.max_header_bytes, spill = o.spill.threshold;
    add_size_option(app, "--max-body", max_body, "largest body accepted; larger ones get 413 unread (default 256M)");
    add_size_option(app, "--max-header-bytes", max_header, "largest request line and header fields (default 32K)");
    add_size_option(app, "--spill-above", spill, "bodies larger than this go to a private temporary file (default 4M)");
    app.add_option("--spill-dir", o.spill.dir, "folder for those files (default $TMPDIR or /tmp)");
    app.add_option("--max-connections", o.max_connections, "open connections, busy or idle (default 1024)")
        ->check(CLI::Range(1u, 1u << 20));
    app.add_option("--max-in-flight", o.max_in_flight,
                   "requests being served or waiting for a worker; past it, 503 (default 64 per thread, at least 256)")
        ->check(CLI::Range(1u, 1u << 20));
    app.add_option("--request-timeout", o.request_timeout, "seconds a request may take, first byte to answer (default 60)")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--idle-timeout", o.idle_timeout, "seconds an idle connection is kept open (default 5)")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--drain-timeout", o.drain_timeout, "seconds requests in flight get after SIGTERM (default 10)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--allow-path-under", o.allow_path_under,
                   "allow GET /identify?path= for files under DIR (off by default)")
        ->type_name("DIR");
    app.add_flag("--log-json", o.log_json, "log one JSON object per request instead of a text line");
    bool no_text_fallback = false;
    app.add_flag("--no-text-fallback", no_text_fallback, "deny the driver's second text-analysis turn");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error and answers 0 for a help request; the library's
        // other codes are folded into 2, the status for a bad command line.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    std::string error;
    if (!parse_listen(listen, o, error)) {
        std::fprintf(stderr, "magpie serve: %s\n", error.c_str());
        return 2;
    }
    o.max_body = max_body;
    o.max_header_bytes = static_cast<size_t>(max_header);
    o.spill.threshold = static_cast<size_t>(spill);
    // An unset or empty TMPDIR falls back to /tmp. This comes before usable_spill_dir(), so the
    // folder that is checked is the one that will be used.
    if (o.spill.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.spill.dir = tmp && *tmp ? tmp : "/tmp";
    }
    o.identify.text_fallback = !no_text_fallback;

    ::setenv("TZ", ":/etc/localtime", 0);  // as the command does: no zone-file lookups per archive entry
    FIInit();
    PathGuard paths;
    if (!o.allow_path_under.empty() && !paths.open_root(o.allow_path_under, error)) {
        std::fprintf(stderr, "magpie serve: --allow-path-under %s\n", error.c_str());
        return 2;
    }
    if (!usable_spill_dir(o.spill.dir, error)) {
        std::fprintf(stderr, "magpie serve: %s\n", error.c_str());
        return 2;
    }
    // Destroyed in reverse order, so the server goes before the service it calls, and both go
    // before the metrics, paths and options they refer to.
    Metrics metrics;
    Service service(o, metrics, paths);
    Server server(o, service, metrics);
    if (!server.listen(error)) {
        std::fprintf(stderr, "magpie serve: cannot listen on %s\n", error.c_str());
        return 1;
    }
    log_event("listening", server.bound(), o.log_json);
    // Blocks until the drain is over and the workers have been joined, so no request is still
    // identifying when FIDeInit() runs.
    const bool clean = server.run();
    FIDeInit();
    return clean ? 0 : 1;
}

}  // namespace

int serve_main(int argc, char** argv) {
    try {
        return run_service(argc, argv);
    } catch (const std::exception& e) {
        // Only setting up can get here (memory, threads); requests cannot.
        std::fprintf(stderr, "magpie serve: %s\n", e.what());
        return 1;
    }
}

}  // namespace magpie::serve
