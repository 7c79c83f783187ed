#include "serve/service.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "render.h"
#include "serve/body.h"
#include "serve/request_log.h"

namespace magpie::serve {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The longest header field line the HTTP library takes (it is compiled in).
constexpr size_t kLibraryLineLimit = 8192;

// The endpoints and the methods each takes. A request's checks before its
// body is read go by this table; the handlers themselves are registered with
// the HTTP library in Core::add_routes.
struct Route {
    const char* endpoint;  // the name in logs and counters
    const char* path;      // exact path, or prefix when it ends in '/'
    const char* methods;   // as the Allow header lists them
};

constexpr Route kRoutes[] = {
    {"identify", "/identify", "GET, HEAD, POST"},
    {"detect_stream", "/detect/stream", "PUT"},
    {"types", "/types", "GET, HEAD"},
    {"type", "/types/", "GET, HEAD"},
    {"healthz", "/healthz", "GET, HEAD"},
    {"metrics", "/metrics", "GET, HEAD"},
};

const Route* find_route(const std::string& path) {
    for (const Route& r : kRoutes) {
        const size_t n = std::strlen(r.path);
        const bool prefix = r.path[n - 1] == '/';
        if (prefix ? path.size() > n && path.compare(0, n, r.path) == 0 : path == r.path) return &r;
    }
    return nullptr;
}

bool allows(const Route& r, const std::string& method) {
    const std::string list = std::string(", ") + r.methods + ",";
    return list.find(", " + method + ",") != std::string::npos;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "bad request";
        case 403: return "forbidden";
        case 404: return "no such endpoint";
        case 405: return "method not allowed";
        case 408: return "the request took longer than the server allows";
        case 411: return "a body needs a Content-Length or chunked transfer coding";
        case 413: return "the body is larger than the server accepts";
        case 414: return "the request target is too long";
        case 415: return "unsupported media type";
        case 416: return "range not satisfiable";
        case 431: return "the request header fields are larger than the server accepts";
        case 500: return "internal error";
        case 501: return "not implemented";
        case 503: return "the server is busy; retry later";
        case 507: return "no room to store the body";
        default: return status >= 500 ? "server error" : "bad request";
    }
}

// Status lines of the answers written without the HTTP library.
const char* status_line_text(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Bad Request";
    }
}

// A JSON answer's body: one line, as the command writes it.
std::string json_body(const render::Json& j) { return render::dump(j) + "\n"; }

std::string error_body(const std::string& message) { return json_body(render::error_json(std::nullopt, message)); }

void set_json(Response& res, const render::Json& j, int status = 200) {
    res.status = status;
    res.set_content(json_body(j), "application/json");
}

void set_error(Response& res, int status, const std::string& message) {
    set_json(res, render::error_json(std::nullopt, message), status);
}

bool truthy(const Request& req, const char* key) {
    if (!req.has_param(key)) return false;
    const std::string v = req.get_param_value(key);
    return v.empty() || v == "1" || v == "true" || v == "yes";
}

// Content-Length as digits only: a sign, spaces or letters (which a lenient
// parse would read as 0 or as a huge number) make the request malformed.
std::optional<uint64_t> content_length(const Request& req) {
    const std::string v = req.get_header_value("Content-Length");
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// Whether a byte can begin a request: a method is a token, and empty lines
// may come first. Anything else (a TLS handshake, binary noise) is not HTTP
// and is refused at once instead of waiting for a line end.
bool can_start_request(int byte) {
    if (byte == '\r' || byte == '\n' || std::isalnum(byte)) return true;
    return std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr && byte != 0;
}

uint64_t declared_length(const Request& req) { return content_length(req).value_or(0); }

bool iequals(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

std::string disposition_file_name(const std::string& value) {
    auto param = [&](const std::string& key) -> std::optional<std::string> {
        size_t pos = 0;
        while ((pos = value.find(key, pos)) != std::string::npos) {
            const bool at_start = pos == 0 || value[pos - 1] == ';' || value[pos - 1] == ' ';
            pos += key.size();
            if (!at_start) continue;
            std::string out;
            if (pos < value.size() && value[pos] == '"') {
                for (size_t i = pos + 1; i < value.size() && value[i] != '"'; ++i) {
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    out += value[i];
                }
            } else {
                const size_t end = value.find(';', pos);
                out = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                while (!out.empty() && out.back() == ' ') out.pop_back();
            }
            return out;
        }
        return std::nullopt;
    };
    if (auto extended = param("filename*=")) {
        const size_t quote = extended->find("''");
        if (quote != std::string::npos) {
            const std::string encoded = extended->substr(quote + 2);
            std::string out;
            for (size_t i = 0; i < encoded.size(); ++i) {
                unsigned v = 0;
                if (encoded[i] == '%' && i + 2 < encoded.size() &&
                    std::from_chars(encoded.data() + i + 1, encoded.data() + i + 3, v, 16).ptr == encoded.data() + i + 3) {
                    out += static_cast<char>(v);
                    i += 2;
                } else {
                    out += encoded[i];
                }
            }
            return out;
        }
    }
    return param("filename=").value_or("");
}

namespace {

// Everything one request needs to know about the connection it came on and
// what became of it; the HTTP library calls back into the service on the
// thread that serves the request, so this lives with that thread.
struct RequestState {
    SocketStream* stream = nullptr;
    const char* endpoint = "other";
    bool must_close = false;
    bool answered = false;
    int status = 0;
    std::string method, target, version, remote;
};

thread_local RequestState* t_request = nullptr;

}  // namespace

class Service::Core : public httplib::Server {
public:
    Core(const ServeOptions& options, Metrics& metrics, const PathGuard& paths, const std::atomic<bool>& draining)
        : options_(options), metrics_(metrics), paths_(paths), draining_(draining) {
        set_keep_alive_max_count(options.keep_alive_requests);
        set_keep_alive_timeout(static_cast<time_t>(options.idle_timeout));
        set_payload_max_length(options.max_body);
        set_pre_routing_handler([this](const Request& req, Response& res) {
            return precheck(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
        });
        set_expect_100_continue_handler([this](const Request& req, Response& res) {
            return precheck(req, res) ? res.status : 100;
        });
        set_error_handler(HandlerWithResponse([this](const Request& req, Response& res) { return on_error(req, res); }));
        set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
            set_error(res, 500, "internal error");
        });
        set_logger([](const Request& req, const Response& res) { note_answer(req, res); });
        add_routes();
        types_body_ = all_types_body();
    }

    bool serve(SocketStream& stream, bool last, bool& closed) {
        return process_request(stream, last, closed, [&stream](Request&) { stream.end_head(); });
    }

private:
    static void note_answer(const Request& req, const Response& res) {
        RequestState* st = t_request;
        if (!st) return;
        st->answered = true;
        st->status = res.status;
        st->method = req.method;
        st->target = req.target;
        st->version = req.version;
        st->remote = req.remote_addr + ":" + std::to_string(req.remote_port);
    }

    // Refuses, before any body byte is read, what the service will not
    // take. True when res holds the refusal.
    bool precheck(const Request& req, Response& res) { return refuse_route(req, res) || refuse_framing(req, res); }

    // Unknown endpoints and methods.
    bool refuse_route(const Request& req, Response& res) const {
        const Route* route = find_route(req.path);
        if (route && t_request) t_request->endpoint = route->endpoint;
        if (!route) {
            set_error(res, 404, reason_phrase(404));
            return true;
        }
        if (!allows(*route, req.method)) {
            set_error(res, 405, reason_phrase(405));
            res.set_header("Allow", route->methods);
            return true;
        }
        return false;
    }

    // Bodies over the cap or of unknown length, framing that could be read
    // two ways, and bodies where none belongs (the HTTP library would hold a
    // GET's body in memory).
    bool refuse_framing(const Request& req, Response& res) const {
        const bool has_length = req.has_header("Content-Length");
        const bool has_coding = req.has_header("Transfer-Encoding");
        const bool takes_body = req.method == "POST" || req.method == "PUT";
        int status = 0;
        const char* message = nullptr;
        if (has_length && (has_coding || req.get_header_value_count("Content-Length") > 1)) {
            status = 400, message = "the body's length is given more than once";
        } else if (has_coding && !iequals(req.get_header_value("Transfer-Encoding"), "chunked")) {
            status = 501, message = "only the chunked transfer coding is supported";
        } else if (has_length) {
            const auto length = content_length(req);
            if (!length) status = 400, message = "Content-Length is not a number";
            else if (*length > options_.max_body) status = 413, message = reason_phrase(413);
            else if (!takes_body && *length > 0) status = 400, message = "this endpoint takes no body";
        } else if (has_coding && !takes_body) {
            status = 400, message = "this endpoint takes no body";
        } else if (!has_coding && takes_body) {
            status = 411, message = reason_phrase(411);
        }
        if (status) set_error(res, status, message);
        return status != 0;
    }

    HandlerResponse on_error(const Request&, Response& res) {
        RequestState* st = t_request;
        if (st && st->stream) {
            // The HTTP library refuses a field line over its own limit with
            // a plain 400; it is the head that is too large.
            const bool long_field = res.status == 400 && st->stream->longest_head_line() > kLibraryLineLimit;
            if (st->stream->head_overflowed() || long_field) res.status = 431;
            else if (st->stream->deadline_passed()) res.status = 408;
        }
        if (res.body.empty() || res.get_header_value("Content-Type") != "application/json")
            set_error(res, res.status, reason_phrase(res.status));
        // The rest of the connection's bytes cannot be trusted to start a
        // request (a body may be left unread, framing may be broken).
        res.set_header("Connection", "close");
        if (st) st->must_close = true;
        return HandlerResponse::Handled;
    }

    void add_routes() {
        Post("/identify", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
            identify_upload(req, res, reader);
        });
        Get("/identify", [this](const Request& req, Response& res) { identify_path(req, res); });
        Put("/detect/stream", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
            detect_stream(req, res, reader);
        });
        Get("/types", [this](const Request&, Response& res) { res.set_content(types_body_, "application/json"); });
        Get(R"(/types/(.*))", [](const Request& req, Response& res) { one_type(req, res); });
        Get("/healthz", [this](const Request&, Response& res) {
            const bool draining = draining_.load();
            set_json(res, render::Json{{"status", draining ? "draining" : "ok"}}, draining ? 503 : 200);
        });
        Get("/metrics", [this](const Request&, Response& res) {
            res.set_content(metrics_.text(), "text/plain; version=0.0.4; charset=utf-8");
        });
    }

    // The name that lends its extension: ?name=, else the upload's
    // Content-Disposition file name.
    static std::string upload_name(const Request& req) {
        if (req.has_param("name")) return req.get_param_value("name");
        return disposition_file_name(req.get_header_value("Content-Disposition"));
    }

    // Reads the body into body. On failure res holds the answer.
    bool receive(const Request& req, Response& res, const httplib::ContentReader& reader, Body& body,
                 std::string& name) {
        uint64_t total = 0;
        bool too_large = false;
        auto take = [&](const char* data, size_t size, bool keep) {
            total += size;
            if (total > options_.max_body) {
                too_large = true;
                return false;
            }
            return !keep || body.append(data, size);
        };
        bool ok;
        if (req.is_multipart_form_data()) {
            // A form upload (curl -F file=@x): the first part is the file.
            int part = 0;
            ok = reader(
                [&](const httplib::MultipartFormData& header) {
                    if (++part == 1 && name.empty()) name = header.filename;
                    return true;
                },
                [&](const char* data, size_t size) { return take(data, size, part == 1); });
        } else {
            ok = reader([&](const char* data, size_t size) { return take(data, size, true); });
        }
        if (ok) return true;
        RequestState* st = t_request;
        if (too_large) set_error(res, 413, reason_phrase(413));
        else if (!body.error().empty()) set_error(res, 507, body.error());
        else if (st && st->stream && st->stream->deadline_passed()) set_error(res, 408, reason_phrase(408));
        else set_error(res, 400, "the body could not be read");
        return false;
    }

    // Runs an identification into the latency histogram.
    template <class Identify>
    Identification timed(Identify&& identify) {
        const auto start = Clock::now();
        Identification id = identify();
        metrics_.observe_identification(std::chrono::duration<double>(Clock::now() - start).count());
        return id;
    }

    Identification timed_identify(const Body& body, const std::string& name, Explanation* why) {
        return timed([&] { return body.identify(name, why, options_.identify); });
    }

    void identify_upload(const Request& req, Response& res, const httplib::ContentReader& reader) {
        Body body(options_.spill, declared_length(req));
        std::string name = upload_name(req);
        if (!receive(req, res, reader, body, name)) return;
        Explanation why;
        const bool explain = truthy(req, "explain");
        const Identification id = timed_identify(body, name, explain ? &why : nullptr);
        const std::optional<std::string> path = name.empty() ? std::nullopt : std::optional<std::string>(name);
        if (!id.ok()) {
            set_json(res, render::error_json(path, id.error), 500);
            return;
        }
        render::Json answer = render::result_json(path, id, explain ? &why : nullptr);
        if (truthy(req, "members")) {
            std::optional<render::Json> members = members_of(body, name, id);
            if (!members) {
                set_error(res, 408, reason_phrase(408));
                return;
            }
            answer["members"] = std::move(*members);
        }
        set_json(res, answer);
    }

    // The members of a container body, each as its --json -z line has it,
    // within the walk's budgets and the request's deadline (nothing when it
    // passed: no answer could reach the client); a response holds at most
    // kMembersPerRequest. Spilled members go where bodies spill.
    std::optional<render::Json> members_of(const Body& body, const std::string& name, const Identification& id) {
        constexpr uint64_t kMembersPerRequest = 10'000;
        MemberOptions o;
        o.identify = options_.identify;
        o.max_members = kMembersPerRequest;
        o.temp_dir = options_.spill.dir;
        render::Json members = render::Json::array();
        const RequestState* st = t_request;
        bool late = false;
        body.walk_members(name, id, [&](const Member& m) {
            if (st && st->stream && st->stream->deadline_passed()) {
                late = true;
                return false;
            }
            members.push_back(render::member_json(m));
            return true;
        }, o);
        if (late) return std::nullopt;
        return members;
    }

    // The call shape of a well-known content-analysis server's detector:
    // PUT the bytes, get the MIME type back as plain text.
    void detect_stream(const Request& req, Response& res, const httplib::ContentReader& reader) {
        Body body(options_.spill, declared_length(req));
        std::string name = upload_name(req);
        if (!receive(req, res, reader, body, name)) return;
        const Identification id = timed_identify(body, name, nullptr);
        if (!id.ok()) {
            set_error(res, 500, id.error);
            return;
        }
        const std::string mime =
            id.outcome == Outcome::kEmpty ? "inode/x-empty" : std::string(render::mime_or_default(id));
        res.set_content(mime, "text/plain");
    }

    void identify_path(const Request& req, Response& res) {
        if (!req.has_param("path")) {
            set_error(res, 400, "GET /identify takes ?path=; to identify bytes, POST them");
            return;
        }
        if (!paths_.enabled()) {
            set_error(res, 403, "identifying paths is off; the server must be started with --allow-path-under DIR");
            return;
        }
        const std::string path = req.get_param_value("path");
        PathGuard::Opened opened = paths_.open(path);
        using R = PathGuard::Refusal;
        if (opened.refusal != R::kNone) {
            const int status = opened.refusal == R::kMissing      ? 404
                               : opened.refusal == R::kNotRegular ? 422
                                                                  : 403;
            set_json(res, render::error_json(path, opened.reason), status);
            return;
        }
        // Closed on every way out, an exception from the identification too.
        struct CloseFd {
            int fd;
            ~CloseFd() { ::close(fd); }
        } closer{opened.fd};
        Explanation why;
        const bool explain = truthy(req, "explain");
        const Identification id =
            timed([&] { return identify_file_descriptor(opened.fd, path, explain ? &why : nullptr, options_.identify); });
        if (!id.ok()) {
            set_json(res, render::error_json(path, id.error), 422);
            return;
        }
        set_json(res, render::result_json(path, id, explain ? &why : nullptr));
    }

    static void one_type(const Request& req, Response& res) {
        const std::string text = req.matches[1];
        unsigned id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id > 0xFFFF) {
            set_error(res, 400, "a type ID is a number from 0 to 65535");
            return;
        }
        const TypeInfo t = type_info(static_cast<uint16_t>(id));
        if (t.name.empty()) {
            set_error(res, 404, "no type with ID " + text);
            return;
        }
        set_json(res, render::type_json(t));
    }

    static std::string all_types_body() {
        render::Json all = render::Json::array();
        for (const TypeInfo& t : all_types()) all.push_back(render::type_json(t));
        return json_body(all);
    }

    const ServeOptions& options_;
    Metrics& metrics_;
    const PathGuard& paths_;
    const std::atomic<bool>& draining_;
    std::string types_body_;
};

Service::Service(const ServeOptions& options, Metrics& metrics, const PathGuard& paths)
    : core_(std::make_unique<Core>(options, metrics, paths, draining_)), options_(options), metrics_(metrics) {}

Service::~Service() = default;

std::string canned_response(int status, const std::string& message, const char* extra_headers) {
    const std::string body = error_body(message);
    return "HTTP/1.1 " + std::to_string(status) + " " + status_line_text(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

bool Service::serve_one(SocketStream& stream, bool last) {
    try {
        return serve_request(stream, last);
    } catch (const std::exception&) {
        // Out of memory outside a handler (the library answers 500 for
        // those inside): the connection is given up, the server goes on.
        t_request = nullptr;
        return false;
    }
}

bool Service::serve_request(SocketStream& stream, bool last) {
    const auto start = Clock::now();
    stream.begin_request(start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options_.request_timeout)),
                         options_.max_header_bytes);
    RequestState st;
    st.stream = &stream;
    t_request = &st;
    bool closed = false;
    const int first = stream.peek();
    if (first < 0) {  // the client closed an idle connection: no request
        t_request = nullptr;
        return false;
    }
    if (!can_start_request(first)) {
        const std::string answer = canned_response(400, "this is not an HTTP request");
        stream.write(answer.data(), answer.size());
        stream.flush();
        t_request = nullptr;
        metrics_.add_bytes_received(stream.bytes_in());
        metrics_.count_request(st.endpoint, 400);
        return false;
    }
    const bool ok = core_->serve(stream, last || draining_, closed);
    t_request = nullptr;
    if (!st.answered && (stream.head_overflowed() || stream.deadline_passed())) {
        // The head never completed: the library gives up without an answer.
        const int status = stream.head_overflowed() ? 431 : 408;
        const std::string answer = canned_response(status, reason_phrase(status));
        stream.write(answer.data(), answer.size());
        st.status = status;
    } else if (!st.answered && !ok) {
        const std::string answer = canned_response(400, reason_phrase(400));
        stream.write(answer.data(), answer.size());
        st.status = 400;
    }
    // Counted before the answer leaves: a client that reads the metrics next
    // finds its request there.
    metrics_.add_bytes_received(stream.bytes_in());
    metrics_.count_request(st.endpoint, st.status);
    const bool sent = stream.flush();
    LogEntry e;
    e.remote = st.remote;
    if (e.remote.empty()) {
        int port = 0;
        stream.get_remote_ip_and_port(e.remote, port);
        e.remote += ":" + std::to_string(port);
    }
    e.method = st.method;
    e.target = st.target;
    e.version = st.version;
    e.endpoint = st.endpoint;
    e.status = st.status;
    e.bytes_in = stream.bytes_in();
    e.bytes_out = stream.bytes_out();
    e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    log_request(e, options_.log_json);
    return ok && sent && !closed && !st.must_close && !last && !draining_ && st.answered;
}

}  // namespace magpie::serve
