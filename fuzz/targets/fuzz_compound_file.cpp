// The compound-file reader and the storage handles over it: open the input,
// walk every directory entry, read every stream to its end (sequentially and
// from an offset the input chooses), look every name up in every storage;
// then open the input as a storage handle and read every child stream and
// storage it names, three levels deep.
//
// The reader keeps no names, so the names looked up are those a directory
// sector of the input would hold (every 128-byte slot after the header that
// carries a plausible name length), plus the names the verifiers ask for.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/compound_file.h"

namespace {

using magpie::detail::ChainCursor;
using magpie::detail::CompoundFile;
using magpie::detail::OwnedHandle;

// At most this much of one stream is read: a declared size may be 4 GiB,
// and the chain walk is what is under test, not the copying.
constexpr uint64_t kStreamReadLimit = 1u << 20;
// Names taken from the input's directory slots.
constexpr size_t kMaxNames = 48;

const char* const kKnownNames[] = {
    "WordDocument", "1Table", "0Table", "Data", "Workbook", "Book", "PowerPoint Document",
    "\x05SummaryInformation", "\x05" "DocumentSummaryInformation", "EncryptedPackage", "EncryptionInfo",
    "\x06" "DataSpaces", "__substg1.0_001A001F", "__properties_version1.0", "Contents", "CONTENTS",
    "Equation Native", "VisioDocument", "Quill", "PerfectOffice_MAIN", "\x01" "CompObj", "\x01Ole",
};

std::vector<std::u16string> directory_names(const uint8_t* data, size_t size) {
    std::vector<std::u16string> names;
    for (size_t at = 512; at + 128 <= size && names.size() < kMaxNames; at += 128) {
        const size_t bytes = data[at + 64] | (data[at + 65] << 8);
        if (bytes < 4 || bytes > 64 || bytes % 2) continue;
        std::u16string name;
        for (size_t k = 0; k + 2 < bytes; k += 2) name += static_cast<char16_t>(data[at + k] | (data[at + k + 1] << 8));
        names.push_back(name);
    }
    for (const char* n : kKnownNames) {
        std::u16string name;
        for (const char* p = n; *p; ++p) name += static_cast<unsigned char>(*p);
        names.push_back(name);
    }
    return names;
}

std::string narrow(const std::u16string& name) {
    std::string out;
    for (char16_t c : name) out += static_cast<char>(c < 0x100 ? c : '?');
    return out;
}

void read_stream(CompoundFile& file, uint32_t entry, uint64_t offset, uint32_t chunk) {
    static uint8_t buffer[65536];
    ChainCursor cursor;
    uint64_t total = 0;
    while (total < kStreamReadLimit) {
        const uint32_t got = file.read(entry, offset + total, buffer, chunk, cursor);
        MAGPIE_FUZZ_CHECK(got <= chunk);
        if (got == 0) break;
        total += got;
    }
    MAGPIE_FUZZ_CHECK(offset + total <= file.declared_size(entry) || total == 0);
}

void walk_reader(const uint8_t* data, size_t size, const std::vector<std::u16string>& names) {
    OwnedHandle source = magpie::fuzz::plain_stream(data, size);
    if (!source) return;
    std::unique_ptr<CompoundFile> file = CompoundFile::open(source.get());
    if (!file) return;
    const uint32_t count = file->entry_count();
    // The chunk sizes and the offset of the second read come from the input.
    const uint32_t chunk = 64 + (data[size - 1] * 37u) % 9000u;
    const uint64_t offset = (uint64_t{data[size / 2]} << 8 | data[size / 3]) * 13u;
    for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* id = file->class_id(e);
        if (id) {
            volatile uint8_t sum = 0;
            for (int k = 0; k < 16; ++k) sum = sum + id[k];
        }
        if (file->is_stream(e)) {
            read_stream(*file, e, 0, chunk);
            read_stream(*file, e, offset, 4096);
        }
        if (file->is_storage(e))
            for (const std::u16string& n : names) {
                const uint32_t child = file->find_child(e, reinterpret_cast<const uint16_t*>(n.data()), n.size());
                MAGPIE_FUZZ_CHECK(child == magpie::detail::kNoEntry || child < count);
            }
    }
}

void walk_storage(HIOFILE storage, const std::vector<std::u16string>& names, int depth) {
    uint8_t id[16];
    storage->info(storage, IOINFO_CLASS_ID, id);
    for (const std::u16string& n : names) {
        const std::string name = narrow(n);
        OwnedHandle child;
        if (magpie::detail::open_child(storage, IOOPEN_CHILD_STREAM, name.c_str(), child) == 0) {
            magpie::fuzz::drain(child.get(), kStreamReadLimit);
            child.get()->seek(child.get(), 0, 0);
            magpie::fuzz::drain(child.get(), 1024);
        }
        if (depth > 0 &&
            magpie::detail::open_child(storage, IOOPEN_CHILD_STORAGE, name.c_str(), child) == 0) {
            MAGPIE_FUZZ_CHECK(child.get()->info(child.get(), IOINFO_IS_STORAGE, nullptr) == 0);
            walk_storage(child.get(), names, depth - 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    magpie::fuzz::init_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512) return 0;
    const std::vector<std::u16string> names = directory_names(data, size);
    walk_reader(data, size, names);

    IOMEMSPEC spec{data, size, nullptr};
    HIOFILE h = nullptr;
    if (IOOpen(&h, IOTYPE_MEMORY, &spec, 1) != 0 || !h) return 0;
    OwnedHandle storage(h);
    if (h->info(h, IOINFO_IS_STORAGE, nullptr) == 0) walk_storage(h, names, 3);
    return 0;
}
