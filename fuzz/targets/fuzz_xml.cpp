// The XML pull reader: read every tag of the input, every attribute the
// verifiers ask for on each opening tag, and the text of every element, with
// and without the element-sequence option (the input's first byte decides).
#include <string>

#include "fuzz_support.h"

namespace {

const UTXMLTAGMAP kTags[] = {
    {1, "Types"}, {2, "Default"}, {3, "Override"}, {4, "Relationships"}, {5, "Relationship"},
    {6, "document"}, {7, "svg"}, {8, "html"}, {9, "manifest"}, {10, "file-entry"},
};

const char* const kAttributes[] = {"xmlns", "Id", "Type", "Target", "PartName", "ContentType",
                                   "version", "media-type", "full-path", "href", "name", "value"};

const char* const kNamespaces[] = {
    "",
    "http://schemas.openxmlformats.org/package/2006/content-types",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://www.w3.org/2000/svg",
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    magpie::fuzz::init_host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool sequence = data[0] & 1;
    auto stream = magpie::fuzz::plain_stream(data + 1, size - 1, "input.xml");
    if (!stream) return 0;

    UTXMLSTATE state{};
    if (UTXMLInit(&state, stream.get()) != 0) return 0;
    if (sequence) UTXMLSetOption(&state, 1, 1);
    uint32_t ns_id = 100;
    for (const char* ns : kNamespaces)
        UTXMLAddTagMap(&state, ns, ns_id++, 0, kTags, static_cast<uint16_t>(sizeof kTags / sizeof kTags[0]));

    uint16_t text[512];
    for (;;) {
        UTXMLTAGINFO tag{};
        uint64_t reserved = 0;
        if (UTXMLReadNextTag(&state, &tag, &reserved) != 0) break;
        if (tag.flags & UTXML_CLOSING_TAG) continue;
        for (const char* name : kAttributes) {
            const uint16_t* value = nullptr;
            uint32_t length = 0;
            if (UTXMLGetAttribute(&state, 0, name, &value, &length) != 0) continue;
            MAGPIE_FUZZ_CHECK(value != nullptr && length >= 1 && value[length - 1] == 0);
            uint32_t number = 0;
            UTXMLGetDecDWord(value, &number, nullptr);
        }
        uint32_t count = 0;
        if (UTXMLReadContent(&state, 0, text, sizeof text / sizeof text[0], &count) == 0)
            MAGPIE_FUZZ_CHECK(count <= sizeof text / sizeof text[0]);
    }
    UTXMLDeInit(&state);
    return 0;
}
