/*
 * Builds compound files in memory from a tree of named nodes. The storage and stream calls grow
 * the tree through node(); build() then numbers the nodes, links siblings into search trees,
 * places their contents in sectors and writes the header and tables that describe those sectors.
 * The order in build() matters: start sectors must be known before the directory is written, and
 * the data sectors counted before the FAT is sized. The resulting CfbImage turns sector numbers
 * and paths back into byte offsets, so a test can change a chosen field.
 */
#include "support/cfb_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace magpie::test {
namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
// Same value as kFree, but used in directory links rather than in the FAT.
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr size_t kMiniCutoff = 4096;
constexpr size_t kMiniSize = 64;
constexpr size_t kEntrySize = 128;

// Both writers overwrite bytes in place, low byte first, so the string must already reach past the
// field.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad class identifier");
}

// The format's name order: shorter names first, then by upper-cased units.
bool name_less(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const int x = std::toupper(static_cast<unsigned char>(a[i]));
        const int y = std::toupper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace

ClassId class_id(const char* text) {
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != '{' && *p != '}' && *p != '-') digits += *p;
    if (digits.size() != 32) throw std::invalid_argument("bad class identifier");
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(hex(digits[2 * i]) * 16 + hex(digits[2 * i + 1]));
    // The first three fields are turned round and the last eight bytes kept: 00020906-... is
    // stored as 06 09 02 00, and the ending C000-000000000046 stays as written.
    return ClassId{raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
                   raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// With 512-byte sectors a FAT sector holds 128 entries, so sector 130 is entry 2 of the second
// one, 8 bytes in. A sector beyond the FAT throws from at().
size_t CfbImage::fat_entry_offset(uint32_t sector) const {
    const uint32_t per = sector_size / 4;
    return sector_offset(fat_sectors.at(sector / per)) + 4 * (sector % per);
}

// An unknown path throws from at(). With 512-byte sectors, index 5 lies in the second directory
// sector, 128 bytes in.
size_t CfbImage::entry_offset(const std::string& path) const {
    const uint32_t index = entries.at(path);
    const uint32_t per = sector_size / kEntrySize;
    return sector_offset(directory_sectors.at(index / per)) + kEntrySize * (index % per);
}

uint32_t CfbImage::get32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}

// The qualified name is needed: a plain put32 here would find this member and not the helper
// above.
void CfbImage::put32(size_t at, uint32_t v) { magpie::test::put32(bytes, at, v); }

void CfbImage::put64(size_t at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
}

struct CfbWriter::Node {
    std::string name;
    bool storage = false;
    ClassId clsid{};
    std::string data;
    std::vector<std::unique_ptr<Node>> children;
    // Filled while building.
    uint32_t index = 0;
    // Number of the first sector, or of the first mini sector for a stream below the cutoff. An
    // empty stream has no chain and keeps this value.
    uint32_t start = kEndOfChain;
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
};

CfbWriter::CfbWriter(uint32_t sector_size) : sector_size_(sector_size), root_(std::make_unique<Node>()) {
    if (sector_size != 512 && sector_size != 4096) throw std::invalid_argument("sector size");
    root_->name = "Root Entry";
    root_->storage = true;
}
// Defaulted here and not in the header, because destroying a unique_ptr to Node needs the complete
// type.
CfbWriter::~CfbWriter() = default;
CfbWriter::CfbWriter(CfbWriter&&) noexcept = default;
CfbWriter& CfbWriter::operator=(CfbWriter&&) noexcept = default;

// Walks the path one level at a time, adding what is absent. A node that already exists is
// returned with its kind unchanged; storage only decides the kind of a newly added last node. An
// empty path or an empty level throws, and parents added before the throw stay in the tree.
CfbWriter::Node& CfbWriter::node(const std::string& path, bool storage) {
    Node* at = root_.get();
    size_t begin = 0;
    while (true) {
        const size_t slash = path.find('/', begin);
        const std::string name = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        const bool last = slash == std::string::npos;
        // The name field has 64 bytes: 31 two-byte units and a terminator.
        if (name.empty() || name.size() > 31) throw std::invalid_argument("bad entry name: " + path);
        Node* next = nullptr;
        for (auto& c : at->children)
            if (c->name == name) next = c.get();
        if (!next) {
            at->children.push_back(std::make_unique<Node>());
            next = at->children.back().get();
            next->name = name;
            next->storage = last ? storage : true;
        }
        if (last) return *next;
        at = next;
        begin = slash + 1;
    }
}

CfbWriter& CfbWriter::root_class(const ClassId& id) {
    root_->clsid = id;
    return *this;
}

CfbWriter& CfbWriter::storage(const std::string& path, const ClassId& id) {
    node(path, true).clsid = id;
    return *this;
}

CfbWriter& CfbWriter::stream(const std::string& path, std::string data) {
    node(path, false).data = std::move(data);
    return *this;
}

CfbImage CfbWriter::build() const {
    const uint32_t ss = sector_size_;
    const uint32_t per = ss / 4;

    // Directory order: the root, then depth first; paths for the image.
    std::vector<Node*> order;
    std::vector<std::string> paths;
    // A lambda cannot call itself by name, so it is passed in as self. A node's index is its place
    // in order, and paths runs parallel to it; a stream b in storage a gives "", "a", "a/b".
    auto number = [&](auto& self, Node* n, const std::string& path) -> void {
        n->index = static_cast<uint32_t>(order.size());
        order.push_back(n);
        paths.push_back(path);
        for (auto& c : n->children) self(self, c.get(), path.empty() ? c->name : path + "/" + c->name);
    };
    number(number, root_.get(), "");

    // Each storage's children as a balanced tree in name order.
    for (Node* n : order) {
        std::vector<Node*> kids;
        for (auto& c : n->children) kids.push_back(c.get());
        std::sort(kids.begin(), kids.end(), [](Node* a, Node* b) { return name_less(a->name, b->name); });
        // Takes the middle of the sorted range as the root and recurses on both halves. With three
        // children the second becomes the root, the first its left and the third its right. An
        // empty range gives kNoStream, which also resets links left by an earlier build.
        auto tree = [&](auto& self, size_t lo, size_t hi) -> uint32_t {
            if (lo >= hi) return kNoStream;
            const size_t mid = (lo + hi) / 2;
            kids[mid]->left = self(self, lo, mid);
            kids[mid]->right = self(self, mid + 1, hi);
            return kids[mid]->index;
        };
        n->child = tree(tree, 0, kids.size());
    }

    // Sector plan: big streams, the mini stream, the directory, the mini
    // FAT, then the FAT and the DIFAT.
    std::vector<std::string> sectors;  // content of each sector
    std::vector<uint32_t> fat;
    // Stores data in consecutive sectors, zero-padding the last, and returns the first one's
    // number. fat and sectors grow together, so fat[i] describes sector i. 1000 bytes added when
    // three sectors exist fill sectors 3 and 4, with fat[3] = 4 and fat[4] the end mark.
    auto add_run = [&](const std::string& data) -> uint32_t {
        if (data.empty()) return kEndOfChain;
        const uint32_t first = static_cast<uint32_t>(sectors.size());
        for (size_t at = 0; at < data.size(); at += ss) {
            std::string s = data.substr(at, ss);
            s.resize(ss, '\0');
            sectors.push_back(s);
            // The size after the push is the number of the next sector; the last one is
            // overwritten below.
            fat.push_back(static_cast<uint32_t>(sectors.size()));
        }
        fat.back() = kEndOfChain;
        return first;
    };

    std::string mini;
    std::vector<uint32_t> minifat;
    for (Node* n : order) {
        if (n->storage || n == root_.get()) continue;
        // Exactly 4096 bytes already counts as big. The reader chooses between FAT and mini FAT by
        // the same size test, so start needs no mark of its own.
        if (n->data.size() >= kMiniCutoff) {
            n->start = add_run(n->data);
        } else if (!n->data.empty()) {
            n->start = static_cast<uint32_t>(minifat.size());
            for (size_t at = 0; at < n->data.size(); at += kMiniSize) {
                std::string m = n->data.substr(at, kMiniSize);
                m.resize(kMiniSize, '\0');
                mini += m;
                // Evaluated before the push, so the +1 names the following mini sector. A first
                // stream of 100 bytes takes mini sectors 0 and 1, with entries 1 and the end mark.
                minifat.push_back(static_cast<uint32_t>(minifat.size() + 1));
            }
            minifat.back() = kEndOfChain;
        }
    }
    // The root entry owns the mini stream, so this has to wait until all small streams have been
    // added to it.
    root_->start = add_run(mini);

    std::string directory(order.size() * kEntrySize, '\0');
    directory.resize((directory.size() + ss - 1) / ss * ss, '\0');
    // Rounding up leaves spare entries: five entries take 640 bytes, padded to 1024, so three are
    // unused. Their links must be set because zero would name the root entry.
    for (size_t i = order.size(); i < directory.size() / kEntrySize; ++i) {
        put32(directory, i * kEntrySize + 68, kNoStream);
        put32(directory, i * kEntrySize + 72, kNoStream);
        put32(directory, i * kEntrySize + 76, kNoStream);
    }
    for (Node* n : order) {
        const size_t at = n->index * kEntrySize;
        // The cast to uint8_t stops a byte above 0x7F from being sign-extended: 0xE9 becomes
        // 0x00E9.
        for (size_t i = 0; i < n->name.size(); ++i) put16(directory, at + 2 * i, static_cast<uint8_t>(n->name[i]));
        // Length in bytes with the terminator: "Root Entry" gives 2 * (10 + 1) = 22.
        put16(directory, at + 64, static_cast<uint16_t>(2 * (n->name.size() + 1)));
        directory[at + 66] = static_cast<char>(n == root_.get() ? 5 : n->storage ? 1 : 2);
        directory[at + 67] = 1;  // black
        put32(directory, at + 68, n->left);
        put32(directory, at + 72, n->right);
        put32(directory, at + 76, n->storage ? n->child : kNoStream);
        std::memcpy(&directory[at + 80], n->clsid.data(), 16);
        put32(directory, at + 116, n->storage && n != root_.get() ? 0 : n->start);
        const uint64_t size = n == root_.get() ? mini.size() : n->data.size();
        put32(directory, at + 120, static_cast<uint32_t>(size));
        put32(directory, at + 124, static_cast<uint32_t>(size >> 32));
    }
    const uint32_t dir_start = add_run(directory);

    std::string minifat_bytes;
    // Grows the string by four bytes, then writes the value into them.
    for (uint32_t v : minifat) minifat_bytes.append(4, '\0'), put32(minifat_bytes, minifat_bytes.size() - 4, v);
    const uint32_t minifat_start = minifat_bytes.empty() ? kEndOfChain : add_run(minifat_bytes);
    const uint32_t minifat_count = static_cast<uint32_t>((minifat_bytes.size() + ss - 1) / ss);

    // FAT and DIFAT sectors map themselves too.
    const uint32_t data_sectors = static_cast<uint32_t>(sectors.size());
    // The FAT needs entries for its own sectors and the DIFAT's, so it grows until all fit. With
    // 128 entries per sector, 127 data sectors fit one FAT sector exactly, while 128 need two. The
    // header lists 109 FAT sectors; each DIFAT sector lists per - 1 more, its last slot being the
    // link to the next.
    uint32_t n_fat = 1, n_difat = 0;
    while (true) {
        n_difat = n_fat > 109 ? (n_fat - 109 + per - 2) / (per - 1) : 0;
        if (uint64_t{data_sectors} + n_fat + n_difat <= uint64_t{n_fat} * per) break;
        ++n_fat;
    }
    CfbImage image;
    image.sector_size = ss;
    for (uint32_t i = 0; i < n_fat; ++i) image.fat_sectors.push_back(data_sectors + i);
    std::vector<uint32_t> difat_sectors;
    for (uint32_t i = 0; i < n_difat; ++i) difat_sectors.push_back(data_sectors + n_fat + i);
    // These marks must follow the numbering just given: data, then FAT, then DIFAT. The rest of
    // the last FAT sector is marked free.
    for (uint32_t i = 0; i < n_fat; ++i) fat.push_back(kFatSector);
    for (uint32_t i = 0; i < n_difat; ++i) fat.push_back(kDifatSector);
    fat.resize(size_t{n_fat} * per, kFree);

    std::string header(ss, '\0');
    static const char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    std::memcpy(&header[0], kSignature, 8);
    put16(header, 24, 0x3E);
    put16(header, 26, ss == 512 ? 3 : 4);
    put16(header, 28, 0xFFFE);
    // Sector sizes are stored as powers of two: 9 for 512, 12 for 4096, and 6 below for the
    // 64-byte mini sectors.
    put16(header, 30, ss == 512 ? 9 : 12);
    put16(header, 32, 6);
    put32(header, 40, ss == 512 ? 0 : static_cast<uint32_t>(directory.size() / ss));
    put32(header, 44, n_fat);
    put32(header, 48, dir_start);
    put32(header, 56, kMiniCutoff);
    put32(header, 60, minifat_start);
    put32(header, 64, minifat_count);
    put32(header, 68, n_difat ? difat_sectors[0] : kEndOfChain);
    put32(header, 72, n_difat);
    for (uint32_t i = 0; i < 109; ++i) put32(header, 76 + 4 * i, i < n_fat ? image.fat_sectors[i] : kFree);

    // The header fills one whole sector, which is why sector_offset adds one to the sector number.
    std::string out = header;
    for (const std::string& s : sectors) out += s;
    std::string fat_bytes(size_t{n_fat} * ss, '\0');
    for (size_t i = 0; i < fat.size(); ++i) put32(fat_bytes, 4 * i, fat[i]);
    out += fat_bytes;
    for (uint32_t d = 0; d < n_difat; ++d) {
        std::string s(ss, '\0');
        for (uint32_t j = 0; j + 1 < per; ++j) {
            // Continues after the header's 109: with 512-byte sectors the second DIFAT sector
            // starts at FAT sector 236.
            const size_t k = 109 + size_t{d} * (per - 1) + j;
            put32(s, 4 * j, k < n_fat ? image.fat_sectors[k] : kFree);
        }
        put32(s, ss - 4, d + 1 < n_difat ? difat_sectors[d + 1] : kEndOfChain);
        out += s;
    }

    image.bytes = std::move(out);
    // add_run placed the directory in one unbroken run, so its chain is simply counted up from
    // dir_start.
    for (uint32_t i = 0; i < directory.size() / ss; ++i) image.directory_sectors.push_back(dir_start + i);
    for (size_t i = 0; i < order.size(); ++i) image.entries[paths[i]] = order[i]->index;
    return image;
}

}  // namespace magpie::test
