// magpie._magpie: the C++ interface as a Python extension. The package
// around it (python/magpie/) adds the documentation-facing names; results are
// rendered by the command's own renderer, so a Result's JSON line is the
// command's line for the same input.
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_object_stream.h"
#include "inputs.h"
#include "magpie/magpie.hpp"
#include "magpie/members.hpp"
#include "many.h"
#include "render.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace magpie::python {
namespace {

// A compound file handed over as a file object is read whole: its directory
// and streams may sit anywhere in it, and the library opens compound files
// from memory or from a path. Larger ones are identified as plain streams.
constexpr std::size_t kCompoundCopyCap = std::size_t{1} << 30;
constexpr unsigned kMaxJobs = 1024;

// A path as the operating system spells it, as os.fsencode() gives it.
std::string os_bytes(const py::handle& path) {
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    if (PyUnicode_Check(fs.ptr())) fs = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!fs) throw py::error_already_set();
    std::string s(PyBytes_AS_STRING(fs.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(fs.ptr())));
    if (s.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return s;
}

// The path back as str, as os.fsdecode() gives it.
py::object os_str(const std::string& path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// io.TextIOBase, looked up once (and kept for the life of the process).
const py::handle& text_io_base() {
    static const py::handle type = py::object(py::module_::import("io").attr("TextIOBase")).release();
    return type;
}

bool is_path_like(const py::handle& o) { return py::isinstance<py::str>(o) || py::hasattr(o, "__fspath__"); }

std::string str(std::string_view s) { return std::string(s); }

// The inputs the command would take for paths, walked as `magpie -r` walks
// them: each path and what is under it, sorted by name, with the reason for
// every one it reports instead of reading. A link to a folder that the walk
// passes over comes with cli::kUnfollowedLinkReason: the command gives it no line and
// counts it in a note at the end.
std::vector<std::pair<py::object, py::object>> walk(const std::vector<py::object>& paths, bool recursive) {
    std::vector<std::string> named;
    for (const py::object& p : paths) {
        named.push_back(os_bytes(p));
        if (named.back() == "-") throw py::value_error("\"-\" (standard input) cannot be walked");
    }
    std::vector<cli::Input> inputs;
    {
        py::gil_scoped_release unlocked;
        cli::InputOptions options;
        options.recursive = recursive;
        std::string error;  // only a --files-from list can fail, and none is given
        const cli::InputSink sink{[&](cli::Input in) {
                                      // Only the path and the reason are kept: holding the
                                      // folder would keep its descriptor open to the end.
                                      in.dir.reset();
                                      inputs.push_back(std::move(in));
                                      return true;
                                  },
                                  nullptr};
        cli::enumerate_inputs(named, options, sink, error);
    }
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(inputs.size());
    for (const cli::Input& in : inputs) {
        py::object why = py::none();
        struct stat st {};
        if (in.kind == cli::Input::Kind::kSkip) why = py::str(in.error);
        else if (in.kind == cli::Input::Kind::kUnfollowedLink) why = py::str(cli::kUnfollowedLinkReason);
        // A folder named without -r: the command's own wording.
        else if (!recursive && ::stat(in.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            why = py::str(cli::kFolderWithoutWalkReason);
        out.emplace_back(os_str(in.path), why);
    }
    return out;
}

// --- results -------------------------------------------------------------------

struct Result {
    std::optional<std::string> path;
    Identification id;
    std::optional<Explanation> why;
    std::optional<std::vector<Member>> members;  // walked with members=True

    TypeInfo type() const { return id.type(); }
    render::Json json(bool explain) const {
        if (!id.ok()) return render::error_json(path, id.error);
        return render::result_json(path, id, explain && why ? &*why : nullptr);
    }
    // The lines `magpie -z --json` writes for this input: its own, then one
    // per member.
    std::vector<std::string> json_lines(bool explain) const {
        std::vector<std::string> lines{render::dump(json(explain))};
        if (members)
            for (const Member& m : *members) lines.push_back(render::dump(render::member_json(m)));
        return lines;
    }
};

py::object parsed(const render::Json& j) { return py::module_::import("json").attr("loads")(render::dump(j)); }

std::vector<std::string> split_extensions(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (!one.empty()) out.emplace_back(one);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// --- errors on a path, as open() raises them -------------------------------------

// The errno that open() would give for path; the library's reason stands
// when the path reads fine by now.
int path_errno(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;  // FIFOs and devices are not read
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    return EIO;
}

[[noreturn]] void raise_os_error(const py::handle& path, const std::string& bytes, const std::string& reason) {
    const int e = path_errno(bytes);
    const std::string message = (e == EINVAL || e == EIO) ? reason : std::string(std::strerror(e));
    // OSError(errno, ...) picks the subclass (FileNotFoundError, PermissionError, ...).
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e, message, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// --- one source ------------------------------------------------------------------

Result identify_path_source(const py::handle& source) {
    Result r;
    r.path = os_bytes(source);
    if (r.path->empty()) raise_os_error(source, *r.path, "empty path");
    r.why.emplace();
    {
        py::gil_scoped_release unlocked;
        r.id = identify_path_explained(*r.path, *r.why);
    }
    if (!r.id.ok()) raise_os_error(source, *r.path, r.id.error);
    return r;
}

struct BufferView {
    Py_buffer view{};
    explicit BufferView(const py::handle& o) {
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_ANY_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
};

Result identify_buffer_source(const py::handle& source, const std::string& name) {
    BufferView b(source);  // the object's own memory: nothing is copied
    Result r;
    r.why.emplace();
    py::gil_scoped_release unlocked;
    r.id = identify_buffer_explained(b.view.buf, static_cast<std::size_t>(b.view.len), name, *r.why);
    return r;
}

void collect_buffer_members(Result& r, const void* data, std::size_t size, const std::string& name) {
    r.members.emplace();
    if (has_members(r.id)) walk_members_buffer(data, size, name, r.id, append_to(*r.members));
}

std::string file_object_name(const py::handle& file) {
    if (!py::hasattr(file, "name")) return {};
    py::object n = file.attr("name");
    if (!is_path_like(n) && !py::isinstance<py::bytes>(n)) return {};  // a descriptor number, say
    std::string s = os_bytes(n);
    const std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The members of what a stream identified as id; the stream stays where
// the identification left it, at its start.
void collect_members(Result& r, HIOFILE stream, const std::string& name) {
    r.members.emplace();
    if (has_members(r.id)) walk_members_handle(stream, r.id, name, append_to(*r.members));
}

// A file object is read as a stream, as far as the identification and the
// member walk need; the walk holds members in memory up to its own cap and
// spills larger ones. A compound file is read whole (see kCompoundCopyCap)
// and walked from that copy, which also lists its embedded objects.
Result identify_file_object(const py::handle& source, std::string name, bool members) {
    Result r;
    std::optional<py::error_already_set> failure;
    {
        FileObjectStream stream(py::reinterpret_borrow<py::object>(source), name);
        std::string whole;
        if (stream.starts_as_compound_file() && stream.read_all(whole, kCompoundCopyCap)) {
            r.why.emplace();
            py::gil_scoped_release unlocked;
            r.id = identify_buffer_explained(whole.data(), whole.size(), name, *r.why);
            if (members) collect_buffer_members(r, whole.data(), whole.size(), name);
        } else if (!stream.failure()) {
            py::gil_scoped_release unlocked;  // the stream takes it back for each call into the object
            r.id = identify_handle(stream.handle());
            if (members && !stream.failure()) collect_members(r, stream.handle(), name);
        }
        if (stream.failure()) failure = std::move(stream.failure());
    }  // the stream gives the object its position back here
    if (failure) {
        failure->restore();
        throw py::error_already_set();
    }
    return r;
}

// The members of what r identified, within the walk's default budgets.
void walk_path_members(Result& r) {
    py::gil_scoped_release unlocked;
    r.members = path_members(*r.path, r.id);
}

void walk_buffer_members(Result& r, const py::handle& source, const std::string& name) {
    BufferView b(source);
    py::gil_scoped_release unlocked;
    collect_buffer_members(r, b.view.buf, static_cast<std::size_t>(b.view.len), name);
}

Result identify_one(const py::object& source, const py::object& name, bool members) {
    if (is_path_like(source)) {
        if (!name.is_none()) throw py::type_error("name= applies to buffers and file objects; a path names itself");
        Result r = identify_path_source(source);
        if (members) walk_path_members(r);
        return r;
    }
    const std::string given = name.is_none() ? std::string() : os_bytes(name);
    if (PyObject_CheckBuffer(source.ptr())) {
        Result r = identify_buffer_source(source, given);
        if (members) walk_buffer_members(r, source, given);
        return r;
    }
    if (py::isinstance(source, text_io_base()))
        throw py::type_error("identify() reads bytes: open the file in binary mode ('rb')");
    if (py::hasattr(source, "read"))
        return identify_file_object(source, name.is_none() ? file_object_name(source) : given, members);
    throw py::type_error("identify() takes a path, a bytes-like object or a binary file object, not " +
                         std::string(py::str(py::type::of(source).attr("__name__"))));
}

// --- many paths ------------------------------------------------------------------

class ManyIterator {
public:
    ManyIterator(py::iterable paths, unsigned jobs, bool explain, bool members)
        : input_(py::iter(paths)),
          pool_(std::make_unique<PathPool>(jobs, explain, members)),
          // Paths queued ahead of the one awaited: enough that the other
          // threads keep working while one walks a large archive, few
          // enough that the results waiting to be taken stay small.
          window_(std::size_t{jobs} * 128) {
        refill();
    }
    ~ManyIterator() {
        py::gil_scoped_release unlocked;  // the pool's threads finish their paths without Python
        pool_.reset();
    }

    Result next() {
        // The GIL is let go while a result is awaited, so another thread
        // could step in; like a generator, the iterator refuses a second
        // caller.
        if (in_next_) throw py::value_error("identify_many() iterator already executing in another thread");
        in_next_ = true;
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{in_next_};
        refill();  // the threads work ahead while Python takes this result
        if (pool_->outstanding() == 0) {
            if (pending_error_) {
                std::optional<py::error_already_set> e = std::move(pending_error_);
                pending_error_.reset();
                e->restore();
                throw py::error_already_set();
            }
            throw py::stop_iteration();
        }
        PathResult p;
        {
            py::gil_scoped_release unlocked;
            p = pool_->take();
        }
        return Result{std::move(p.path), std::move(p.id), std::move(p.why), std::move(p.members)};
    }

private:
    // Queues paths from the input until window_ are outstanding. Paths are
    // read from the input in bunches, so the threads are woken once a bunch.
    void refill() {
        if (exhausted_) return;
        const std::size_t have = pool_->outstanding();
        if (have > window_ / 2) return;
        std::vector<std::string> paths;
        paths.reserve(window_ - have);
        try {
            while (paths.size() < window_ - have) {
                py::handle item = PyIter_Next(input_.ptr());
                if (!item) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    exhausted_ = true;
                    break;
                }
                py::object owned = py::reinterpret_steal<py::object>(item);
                if (!is_path_like(owned))
                    throw py::type_error("identify_many() takes paths (str or os.PathLike), not " +
                                         std::string(py::str(py::type::of(owned).attr("__name__"))));
                paths.push_back(os_bytes(owned));
            }
        } catch (py::error_already_set& e) {
            // The paths before the bad item are still answered; the error
            // comes after them, where the item stood.
            pending_error_.emplace(std::move(e));
            exhausted_ = true;
        } catch (py::builtin_exception& e) {
            e.set_error();
            pending_error_.emplace();
            exhausted_ = true;
        }
        pool_->add(std::move(paths));
    }

    py::iterator input_;
    std::unique_ptr<PathPool> pool_;
    std::size_t window_;
    bool exhausted_ = false;
    bool in_next_ = false;
    std::optional<py::error_already_set> pending_error_;
};

unsigned jobs_from(const py::object& jobs) {
    if (jobs.is_none()) return std::max(1u, std::thread::hardware_concurrency());
    const long n = jobs.cast<long>();
    if (n < 1 || n > static_cast<long>(kMaxJobs)) throw py::value_error("jobs must be between 1 and 1024");
    return static_cast<unsigned>(n);
}

// The keys of j not yet in keys (nor in taken), added in the renderer's order.
void add_keys(std::vector<std::string>& keys, const render::Json& j, const std::vector<std::string>& taken = {}) {
    for (const auto& item : j.items())
        if (std::find(taken.begin(), taken.end(), item.key()) == taken.end() &&
            std::find(keys.begin(), keys.end(), item.key()) == keys.end())
            keys.push_back(item.key());
}

// The keys a JSON line may hold, in the renderer's order: those of a result
// with every optional field set (a path that is not UTF-8 brings path_b64),
// then those of an unreadable input's line.
std::vector<std::string> json_columns() {
    Identification id;
    id.damaged = true;
    id.extension_mismatch = 1;
    const std::string not_utf8 = "\xff";
    std::vector<std::string> keys;
    add_keys(keys, render::result_json(not_utf8, id));
    add_keys(keys, render::error_json(not_utf8, ""));
    return keys;
}

// The keys a member's JSON line adds to those of json_columns(), in the
// renderer's order: those of a member with a status, then of a rest record.
std::vector<std::string> member_json_columns() {
    Member walked, rest;
    walked.record.status = MemberStatus::kTruncated;
    rest.record.rest = true;
    const std::vector<std::string> own = json_columns();
    std::vector<std::string> keys;
    add_keys(keys, render::member_json(walked), own);
    add_keys(keys, render::member_json(rest), own);
    return keys;
}

// Pickling, so results cross process boundaries (multiprocessing, Dask
// tasks that answer results). A type travels as its ID.
py::tuple explanation_state(const Explanation& e) {
    // The extension comes from a file name, which need not be UTF-8: bytes.
    return py::make_tuple(e.record, e.record_source, e.candidate, e.verifier, e.walk_result, e.text_fallback,
                          e.storage, e.rights_managed, py::bytes(e.extension));
}

Explanation explanation_from(const py::tuple& t) {
    if (t.size() != 9) throw std::runtime_error("not a pickled magpie.Explanation");
    Explanation e;
    e.record = t[0].cast<int>();
    e.record_source = t[1].cast<std::string>();
    e.candidate = t[2].cast<uint16_t>();
    e.verifier = t[3].cast<std::string>();
    e.walk_result = t[4].cast<uint16_t>();
    e.text_fallback = t[5].cast<bool>();
    e.storage = t[6].cast<bool>();
    e.rights_managed = t[7].cast<bool>();
    e.extension = t[8].cast<std::string>();
    return e;
}

// An identification is five fields of a pickled Result or member, from at.
void put_identification(py::list& out, const Identification& id) {
    for (py::object o : {py::cast(id.id), py::cast(static_cast<int>(id.outcome)), py::object(py::bytes(id.error)),
                         py::cast(id.damaged), py::cast(id.extension_mismatch)})
        out.append(o);
}

Identification identification_from(const py::tuple& t, std::size_t at) {
    Identification id;
    id.id = t[at].cast<uint16_t>();
    const int outcome = t[at + 1].cast<int>();
    if (outcome < 0 || outcome > static_cast<int>(Outcome::kUnreadable)) throw std::runtime_error("bad outcome");
    id.outcome = static_cast<Outcome>(outcome);
    id.error = t[at + 2].cast<std::string>();
    id.damaged = t[at + 3].cast<bool>();
    id.extension_mismatch = t[at + 4].cast<int8_t>();
    return id;
}

// Member names and parents are bytes as stored, which need not be UTF-8.
py::tuple member_state(const Member& m) {
    const MemberRecord& r = m.record;
    py::list parents;
    for (const std::string& p : r.parents) parents.append(py::bytes(p));
    py::list out;
    for (py::object o : {py::object(parents), py::object(py::bytes(r.name)), py::cast(r.depth), py::cast(r.size),
                         py::cast(r.size_known), py::cast(static_cast<int>(r.status)), py::cast(r.rest)})
        out.append(o);
    put_identification(out, m.id);
    return py::tuple(out);
}

Member member_from(const py::tuple& t) {
    if (t.size() != 12) throw std::runtime_error("not a pickled magpie member");
    Member m;
    MemberRecord& r = m.record;
    for (const py::handle p : t[0].cast<py::list>()) r.parents.push_back(p.cast<std::string>());
    r.name = t[1].cast<std::string>();
    r.depth = t[2].cast<unsigned>();
    r.size = t[3].cast<uint64_t>();
    r.size_known = t[4].cast<bool>();
    const int status = t[5].cast<int>();
    if (status < 0 || status > static_cast<int>(MemberStatus::kUnreadable)) throw std::runtime_error("bad status");
    r.status = static_cast<MemberStatus>(status);
    r.rest = t[6].cast<bool>();
    m.id = identification_from(t, 7);
    return m;
}

// path, the identification, the explanation, the members (None when not
// walked). Pickles of seven fields, from before members travelled, load too.
py::tuple result_state(const Result& r) {
    py::list out;
    out.append(r.path ? py::object(py::bytes(*r.path)) : py::object(py::none()));
    put_identification(out, r.id);
    out.append(r.why ? py::object(explanation_state(*r.why)) : py::object(py::none()));
    if (r.members) {
        py::list members;
        for (const Member& m : *r.members) members.append(member_state(m));
        out.append(members);
    } else {
        out.append(py::none());
    }
    return py::tuple(out);
}

Result result_from(const py::tuple& t) {
    if (t.size() != 7 && t.size() != 8) throw std::runtime_error("not a pickled magpie.Result");
    Result r;
    if (!t[0].is_none()) r.path = t[0].cast<std::string>();
    r.id = identification_from(t, 1);
    if (!t[6].is_none()) r.why = explanation_from(t[6].cast<py::tuple>());
    if (t.size() == 8 && !t[7].is_none()) {
        r.members.emplace();
        for (const py::handle m : t[7].cast<py::list>()) r.members->push_back(member_from(m.cast<py::tuple>()));
    }
    return r;
}

}  // namespace
}  // namespace magpie::python

PYBIND11_MODULE(_magpie, m) {
    using namespace magpie;
    using namespace magpie::python;
    m.doc() = "The magpie identification library (C++ extension; use the magpie package).";
    FIInit();

    py::class_<TypeInfo>(m, "TypeInfo", "A catalogue entry: what a type ID stands for.")
        .def_readonly("id", &TypeInfo::id, "The 16-bit type ID.")
        .def_property_readonly("name", [](const TypeInfo& t) { return str(t.name); }, "Display name.")
        .def_property_readonly("mime", [](const TypeInfo& t) { return str(t.mime); },
                               "MIME type; empty when none is customary.")
        .def_property_readonly("family", [](const TypeInfo& t) { return str(t.family); },
                               "Super-type shared by variants (\"pdf\", \"docx\", ...).")
        .def_property_readonly("container", [](const TypeInfo& t) { return str(t.container); },
                               "\"compound\", \"zip\", \"xml\", \"text\", \"cabinet\" or \"none\".")
        .def_property_readonly("extensions", [](const TypeInfo& t) { return split_extensions(t.extensions); },
                               "File name extensions, lower case, most usual first.")
        .def("to_dict", [](const TypeInfo& t) { return parsed(render::type_json(t)); },
             "The entry as `magpie --list --json` writes it.")
        .def(py::pickle([](const TypeInfo& t) { return py::make_tuple(t.id); },
                        [](const py::tuple& t) { return type_info(t[0].cast<uint16_t>()); }))
        .def("__repr__", [](const TypeInfo& t) {
            return "<magpie.TypeInfo " + std::to_string(t.id) + " " + str(t.name) + ">";
        });

    py::class_<Explanation>(m, "Explanation", "Why an answer is what it is.")
        .def_readonly("record", &Explanation::record, "Number of the deciding signature record, or -1.")
        .def_readonly("tests", &Explanation::record_source, "That record's tests in the table's notation.")
        .def_readonly("candidate", &Explanation::candidate, "The candidate handed to a verifier, or 0.")
        .def_readonly("verifier", &Explanation::verifier, "That verifier's name.")
        .def_readonly("walk_result", &Explanation::walk_result, "The answer before any rights-management remap.")
        .def_readonly("text_fallback", &Explanation::text_fallback, "Decided by the text-fallback turn.")
        .def_readonly("storage", &Explanation::storage, "The input is a structured storage.")
        .def_readonly("rights_managed", &Explanation::rights_managed,
                      "The storage carries rights-managed content.")
        .def_property_readonly("extension", [](const Explanation& e) { return os_str(e.extension); },
                               "The extension the records saw (decoded as os.fsdecode() decodes names).")
        .def("to_dict", [](const Explanation& e) { return parsed(render::explain_json(e)); },
             "The explanation as the \"explain\" object of `magpie --json --explain`.")
        .def(py::pickle(&explanation_state, &explanation_from))
        .def("__str__", [](const Explanation& e) { return render::explanation_text(e); },
             "The indented lines `magpie --explain` prints after a result.");

    py::class_<Result>(m, "Result", "What one input was identified as.")
        .def_property_readonly("id", [](const Result& r) { return r.id.id; }, "The 16-bit type ID (1999: unidentified).")
        .def_property_readonly("name", [](const Result& r) { return render::display_name(r.id); },
                               "Display name (\"empty\" for an input with no bytes).")
        .def_property_readonly("mime", [](const Result& r) { return str(render::mime_or_default(r.id)); },
                               "MIME type (application/octet-stream when the type has none).")
        .def_property_readonly("family", [](const Result& r) { return str(r.type().family); }, "Type family.")
        .def_property_readonly("container", [](const Result& r) { return str(r.type().container); },
                               "Container kind of the type.")
        .def_property_readonly("extensions", [](const Result& r) { return split_extensions(r.type().extensions); },
                               "The answered type's file name extensions.")
        .def_property_readonly("status", [](const Result& r) { return r.id.status(); },
                               "0, 10 (empty) or 65535 (unreadable), as the command's JSON gives it.")
        .def_property_readonly(
            "error", [](const Result& r) -> py::object { return r.id.ok() ? py::object(py::none()) : py::str(r.id.error); },
            "Why the input could not be read, or None.")
        .def_property_readonly("ok", [](const Result& r) { return r.id.ok(); }, "The input could be read.")
        .def_property_readonly(
            "members",
            [](const Result& r) -> py::object {
                if (!r.members) return py::none();
                py::list out;
                for (const Member& m : *r.members) out.append(parsed(render::member_json(m)));
                return out;
            },
            "With identify(..., members=True) or identify_many(..., members=True): every member, as the dicts of "
            "`magpie -z --json` lines (parent, member, depth, size, the identification, member_status when not "
            "ok); [] for an input without members; None when members were not walked.")
        .def_property_readonly("damaged", [](const Result& r) { return r.id.damaged; },
                               "The answer came from a structure that failed its checks partway or was recovered.")
        .def_property_readonly(
            "extension_mismatch",
            [](const Result& r) -> py::object {
                if (r.id.extension_mismatch < 0) return py::none();
                return py::bool_(r.id.extension_mismatch == 1);
            },
            "Whether the name's extension is not among the type's; None when it cannot be judged.")
        .def_property_readonly(
            "path", [](const Result& r) -> py::object { return r.path ? os_str(*r.path) : py::object(py::none()); },
            "The path identified, or None for buffers and file objects.")
        .def(
            "explain",
            [](const Result& r) {
                if (!r.why)
                    throw py::value_error(
                        "no explanation was recorded: file objects other than compound files are read as "
                        "streams, and identify_many() records them with explain=True");
                return *r.why;
            },
            "What `magpie --explain` says about this answer: the deciding record and verifier.")
        .def("json", [](const Result& r, bool explain) { return render::dump(r.json(explain)); }, "explain"_a = false,
             "The line `magpie --json` writes for this input (with \"explain\" when asked and recorded).")
        .def("to_dict", [](const Result& r, bool explain) { return parsed(r.json(explain)); }, "explain"_a = false,
             "json() as a dict.")
        .def("json_lines", &Result::json_lines, "explain"_a = false,
             "The lines `magpie -z --json` writes for this input: json(), then one line per member (only json() "
             "when members were not walked).")
        .def(py::pickle(&result_state, &result_from))
        .def("__repr__", [](const Result& r) {
            std::string s = "<magpie.Result ";
            if (!r.id.ok()) return s + "error " + r.id.error + ">";
            return s + std::to_string(r.id.id) + " " + render::text_answer(r.id) + " (" +
                   str(render::mime_or_default(r.id)) + ")>";
        });

    py::class_<ManyIterator>(m, "ManyIterator", "Results of identify_many(), in input order.")
        .def("__iter__", [](ManyIterator& it) -> ManyIterator& { return it; })
        .def("__next__", &ManyIterator::next);

    m.def("identify", &identify_one, "source"_a, "name"_a = py::none(), py::kw_only(), "members"_a = false);
    m.def(
        "identify_many",
        [](py::iterable paths, py::object jobs, bool explain, bool members) {
            return std::make_unique<ManyIterator>(std::move(paths), jobs_from(jobs), explain, members);
        },
        "paths"_a, "jobs"_a = py::none(), py::kw_only(), "explain"_a = false, "members"_a = false);
    m.def("type_info", [](long id) -> py::object {
        if (id < 0 || id > 0xFFFF) throw py::value_error("type IDs are 16-bit: 0 to 65535");
        TypeInfo t = type_info(static_cast<uint16_t>(id));
        if (t.name.empty()) return py::none();
        return py::cast(t);
    }, "id"_a);
    m.def("types", &all_types);
    m.def("version", [] { return std::string(magpie::version()); });
    m.def("json_columns", &json_columns);
    m.def("member_json_columns", &member_json_columns);
    m.def("walk", &walk, "paths"_a, "recursive"_a = true);
    m.attr("UNFOLLOWED_REASON") = cli::kUnfollowedLinkReason;
    m.def("error_line", [](const py::object& path, const std::string& error) {
        return render::dump(render::error_json(os_bytes(path), error));
    }, "path"_a, "error"_a);
}
