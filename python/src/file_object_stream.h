// A stream handle over a Python binary file object, so an identification
// reads only the bytes it needs from the object instead of a copy of it all.
//
// The stream starts at the object's position when it is handed over; the
// position is given back afterwards when the object can seek. The stream is
// built, asked and destroyed with the GIL held, on the caller's thread; the
// identification and the member walk may run without it, since every
// operation that calls the object takes the GIL for that call (other
// threads of the program then run while the walk decompresses).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "magpie/fi.h"

namespace magpie::python {

namespace py = pybind11;

class FileObjectStream : public MagpieStream {
public:
    // name: the file name whose extension takes part in a few tests (may be empty).
    FileObjectStream(py::object file, std::string name);
    ~FileObjectStream();
    FileObjectStream(const FileObjectStream&) = delete;
    FileObjectStream& operator=(const FileObjectStream&) = delete;

    HIOFILE handle() { return this; }
    // The first exception the object raised, which the caller raises again
    // once the identification is over (a failed read looks like the end of
    // the data to the library).
    std::optional<py::error_already_set>& failure() { return failure_; }
    // Whether the content starts as a compound file does.
    bool starts_as_compound_file();
    // The whole content, for formats that must be opened from memory; false
    // when it would pass cap bytes or the object failed.
    bool read_all(std::string& out, std::size_t cap);

private:
    static int32_t op_close(HIOFILE h);
    static int32_t op_read(HIOFILE h, void* buffer, uint32_t size, uint32_t* count);
    static int32_t op_seek(HIOFILE h, uint16_t whence, int32_t offset);
    static int32_t op_tell(HIOFILE h, uint32_t* position);
    static int32_t op_info(HIOFILE h, uint32_t query, void* buffer);
    static int32_t op_seek64(HIOFILE h, uint16_t whence, int64_t offset);
    static int32_t op_tell64(HIOFILE h, int64_t* position);

    int32_t read_into(void* buffer, uint32_t size, uint32_t* count);
    int32_t read_ahead(char* buffer, uint32_t size, uint32_t* count);   // seekable objects, through ahead_
    int32_t read_object(char* buffer, uint32_t size, uint32_t* count);  // one call into the object at pos_
    int32_t seek_to(uint16_t whence, int64_t offset);
    std::optional<int64_t> size();
    bool fill_to(int64_t end);
    int32_t pread_into(void* buffer, uint32_t size, uint32_t* count);  // unseekable objects: buffer up to end (or the object's end)
    void remember(py::error_already_set& e);

    py::object file_;
    py::object read_, readinto_, seek_;
    std::string name_;
    HIOFILE plain_ = nullptr;  // answers info queries as a plain stream of this name
    bool seekable_ = false;
    // A file object over a regular file opened for reading only is read
    // through its descriptor (pread, which leaves the object's position
    // alone); then no operation calls the object.
    int fd_ = -1;
    int64_t base_ = 0;  // the object's position when handed over
    int64_t pos_ = 0;   // relative to base_
    int64_t real_ = 0;  // where the object stands, relative to base_ (seekable objects)
    std::optional<int64_t> size_;
    std::string buffered_;  // unseekable objects: everything read so far
    std::string ahead_;     // seekable objects: the bytes last read from the object ...
    int64_t ahead_at_ = 0;  // ... from this position (relative to base_)
    uint32_t window_ = 0;   // how far the next read from the object reaches ahead
    bool at_end_ = false;
    std::optional<py::error_already_set> failure_;
};

}  // namespace magpie::python
