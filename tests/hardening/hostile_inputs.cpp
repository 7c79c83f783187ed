// The hostile inputs: each is sound enough to reach a reader or verifier
// deep inside and then lies, loops or explodes there.
#include <functional>
#include <string>
#include <vector>

#include "hardening/inputs.h"

namespace magpie::hardening {
namespace {

constexpr const char* kWordClass = "{00020906-0000-0000-C000-000000000046}";
constexpr const char* kExcelClass = "{00020820-0000-0000-C000-000000000046}";

// Inflates to 1 + 258 * 100000 bytes (about 25 MiB) from 160 KiB, several
// times what a member may deliver.
constexpr uint64_t kBombMatches = 100000;

// The members the package verifiers open first, all of them bombs; the
// claimed size is the true one, so only a bound on what a member delivers
// stops the reader.
std::vector<RawZipMember> bomb_members(const std::string& bomb) {
    const uint64_t size = 1 + 258 * kBombMatches;
    std::vector<RawZipMember> m;
    for (const char* name : {"mimetype", "[Content_Types].xml", "_rels/.rels", "word/document.xml",
                             "content.xml", "META-INF/manifest.xml", "META-INF/container.xml"})
        m.push_back({name, bomb, 8, size, 0});
    return m;
}

std::string flat_bomb(const std::string& bomb) { return raw_zip(bomb_members(bomb)); }

// Archives inside archives, each level holding the next under the names a
// verifier opens, and a bomb beside it.
std::string nested_bomb(const std::string& bomb) {
    std::string inner = flat_bomb(bomb);
    for (int level = 0; level < 8; ++level) {
        const char* name = level % 2 ? "[Content_Types].xml" : "inner.zip";
        std::vector<RawZipMember> m = {{name, inner},
                                       {"word/document.xml", bomb, 8, 1 + 258 * kBombMatches, 0}};
        inner = raw_zip(m);
    }
    return inner;
}

std::string many_members() {
    std::vector<RawZipMember> m;
    for (int i = 0; i < 10000; ++i) m.push_back({"part" + std::to_string(i) + ".xml", "<a/>"});
    m.push_back({"[Content_Types].xml", "<Types/>"});
    return raw_zip(m);
}

// A sound archive, then its end-of-directory record changed by edit.
template <class Edit>
std::string broken_directory(Edit edit) {
    std::string zip = raw_zip({{"[Content_Types].xml", "<Types/>"}, {"mimetype", "application/epub+zip"}});
    const size_t eocd = zip.size() - 22;
    edit(zip, eocd);
    return zip;
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) s.at(at + b) = static_cast<char>(v >> (8 * b));
}
void put16(std::string& s, size_t at, uint16_t v) {
    for (int b = 0; b < 2; ++b) s.at(at + b) = static_cast<char>(v >> (8 * b));
}

std::string billion_laughs() {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += " <!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<lolz xmlns=\"http://www.w3.org/2000/svg\">&lol9;</lolz>\n";
    return doc;
}

std::string deep_document(size_t depth) {
    std::string doc = "<?xml version=\"1.0\"?>\n";
    doc.reserve(doc.size() + depth * 7);
    for (size_t i = 0; i < depth; ++i) doc += "<a>";
    for (size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
}

// A package whose parts are the XML bombs, so the package library and the
// vocabularies meet them through the ZIP view.
std::string package_of(const std::string& xml) {
    return raw_zip({{"[Content_Types].xml", xml}, {"_rels/.rels", xml}, {"word/document.xml", xml}});
}

// A Word storage (the class makes the storage verifiers open its streams)
// whose WordDocument stream spans three big sectors, damaged by edit.
template <class Edit>
std::string word_storage(Edit edit, uint32_t sector_size = 512) {
    std::string fib("\xEC\xA5\xC1\x00", 4);
    fib.resize(3 * sector_size, '\x07');
    CfbFile f(
        {{"WordDocument", fib}, {"1Table", std::string(300, '\x01')}, {"0Table", std::string(200, '\x02')}},
        class_id(kWordClass), sector_size);
    edit(f);
    return f.bytes();
}

std::string cabinet_claiming_huge_member() {
    std::string cab = cabinet({{"content.xml", "<?xml version=\"1.0\"?><doc/>"}, {"b.bin", "xyz"}});
    put32(cab, kCabFirstMember, 0xFFFFFF00u);  // first member's size
    put16(cab, kCabFolderBlocks, 0xFFFF);      // blocks the folder claims
    return cab;
}

const std::string& bomb() {
    static const std::string data = deflate_zeros(kBombMatches);
    return data;
}

struct Maker {
    const char* name;
    std::function<std::string()> make;
};

const std::vector<Maker>& makers() {
    static const std::vector<Maker> list = {
        {"flat-bomb.zip", [] { return flat_bomb(bomb()); }},
        {"flat-bomb.docx", [] { return flat_bomb(bomb()); }},
        {"nested-bomb.zip", [] { return nested_bomb(bomb()); }},
        {"many-members.zip", [] { return many_members(); }},
        {"directory-past-end.zip",
         [] { return broken_directory([](std::string& z, size_t e) { put32(z, e + 16, 0x7FFFFFF0); }); }},
        {"directory-size-huge.zip",
         [] { return broken_directory([](std::string& z, size_t e) { put32(z, e + 12, 0xFFFFFFF0); }); }},
        {"directory-count-huge.zip",
         [] {
             return broken_directory([](std::string& z, size_t e) {
                 put16(z, e + 8, 0xFFFF);
                 put16(z, e + 10, 0xFFFF);
             });
         }},
        {"directory-entry-names-past-end.zip",
         [] {
             return broken_directory([](std::string& z, size_t) {
                 const size_t central = z.find("PK\x01\x02");
                 put16(z, central + 28, 0xFFFF);  // name length of the first entry
             });
         }},
        {"directory-cut.zip",
         [] {
             return broken_directory([](std::string& z, size_t e) {
                 const size_t central = z.find("PK\x01\x02");
                 z.erase(central + 20, e - central - 20);
             });
         }},
        {"laughs.xml", [] { return billion_laughs(); }},
        {"laughs.docx", [] { return package_of(billion_laughs()); }},
        {"deep.xml", [] { return deep_document(1000000); }},
        {"deep.docx", [] { return package_of(deep_document(1000000)); }},
        {"fat-cycle.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 const uint32_t first = f.get32(f.entry(f.entry_of(0)) + CfbFile::kStart);
                 f.put32(f.fat_entry(first + 2), first);  // the third sector leads back to the first
                 f.put32(f.entry(f.entry_of(0)) + CfbFile::kSize, 0x00FFFFFF);
             });
         }},
        {"fat-self-loop.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 const uint32_t first = f.get32(f.entry(f.entry_of(0)) + CfbFile::kStart);
                 f.put32(f.fat_entry(first), first);
             });
         }},
        {"directory-cycle.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 // The siblings lead back to each other and a stream claims the
                 // root as its child.
                 f.put32(f.entry(f.entry_of(0)) + CfbFile::kLeft, f.entry_of(1));
                 f.put32(f.entry(f.entry_of(1)) + CfbFile::kRight, f.entry_of(0));
                 f.put32(f.entry(f.entry_of(1)) + CfbFile::kLeft, f.entry_of(2));
                 f.put32(f.entry(f.entry_of(2)) + CfbFile::kRight, f.entry_of(1));
                 f.put32(f.entry(f.entry_of(2)) + CfbFile::kChild, 0);
             });
         }},
        {"directory-chain-cycle.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 const uint32_t dir = f.get32(48);
                 f.put32(f.fat_entry(dir), dir);  // the directory's chain loops on itself
             });
         }},
        {"ministream-outside.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 f.put32(f.entry(0) + CfbFile::kStart, 0x7FFFFF00);  // the root's mini-stream chain
             });
         }},
        {"ministream-chain-leaves.doc",
         [] {
             return word_storage([](CfbFile& f) {
                 const uint32_t mini = f.get32(f.entry(0) + CfbFile::kStart);
                 f.put32(f.fat_entry(mini), 0x00ABCDEF);  // the second mini-stream sector is far past the end
                 f.put32(f.entry(f.entry_of(1)) + CfbFile::kSize, 4000);
             });
         }},
        {"minifat-outside.doc", [] { return word_storage([](CfbFile& f) { f.put32(60, 0x7FFFFFF0); }); }},
        {"declared-4gib-v3.doc",
         [] {
             return word_storage(
                 [](CfbFile& f) { f.put64(f.entry(f.entry_of(0)) + CfbFile::kSize, 0xFFFFFFFFull); });
         }},
        {"declared-4gib-v4.doc",
         [] {
             return word_storage(
                 [](CfbFile& f) {
                     f.put64(f.entry(f.entry_of(0)) + CfbFile::kSize, 0x100000000ull);
                     f.put64(f.entry(f.entry_of(1)) + CfbFile::kSize, 0xFFFFFFFFFFFFull);
                 },
                 4096);
         }},
        {"fat-sectors-huge.xls",
         [] {
             CfbFile f({{"Workbook", std::string(5000, '\x09')}}, class_id(kExcelClass));
             f.put32(44, 0xFFFFFFFF);  // FAT sectors claimed
             f.put32(72, 0xFFFFFFFF);  // DIFAT sectors claimed
             f.put32(68, 0);           // DIFAT chain starting at the FAT
             return f.bytes();
         }},
        {"huge-member.cab", [] { return cabinet_claiming_huge_member(); }},
    };
    return list;
}

}  // namespace

std::vector<std::string> hostile_names() {
    std::vector<std::string> names;
    for (const Maker& m : makers()) names.push_back(m.name);
    return names;
}

Sample hostile_sample(const std::string& name) {
    for (const Maker& m : makers())
        if (name == m.name) return {m.name, m.make()};
    return {name, {}};
}

}  // namespace magpie::hardening
