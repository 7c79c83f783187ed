// The XML parser and the decoders of ZIP members and cabinets, loaded when
// they are first called rather than when the process starts
// (host/deferred_library.h).
//
// libxml2 brings ICU, whose relocations are most of what loading these
// costs, and most scans never build a parser: the XML scanner reads the
// common documents itself, and a text or binary input with no '<' where an
// element could start is settled without one. bzip2, LZMA and Zstandard
// members are rare, and only cabinets need libmspack. Loading the five at
// start cost every run about 1.3 million instructions, nearly a third of a
// short process. zlib and libdeflate stay linked as usual: nearly every
// ZIP member needs them.
//
// Without a library the calls answer as its failures do: no parser is
// made and no URI parsed, no decoder or cabinet decompressor is created;
// the document, member or cabinet is then unreadable, as a damaged one is.
//
// zstd.h declares its functions with the default visibility; the forwarders
// here keep the hidden one of the rest of the library.
#define ZSTDLIB_VISIBLE
#include <bzlib.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlversion.h>
#include <lzma.h>
#include <mspack.h>
#include <zstd.h>

#include "host/deferred_library.h"
#include "host/xml_pass.h"

namespace {

// The sonames the dynamic linker would have loaded at start. libxml2 kept
// libxml2.so.2 until 2.14; bzip2's is libbz2.so.1.0 on Debian and
// libbz2.so.1 elsewhere.
static_assert(LIBXML_VERSION >= 20900 && LIBXML_VERSION < 21400, "libxml2 2.9 to 2.13 are libxml2.so.2");
static_assert(LZMA_VERSION_MAJOR == 5 && ZSTD_VERSION_MAJOR == 1);

void* open_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// libxml2's first use sets up its shared locks without guarding against a
// second thread doing the same, so it is initialised here, once, before any
// thread is handed the library.
void* open_xml_library() {
    void* handle = open_library("libxml2.so.2");
    if (!handle) return nullptr;
    if (auto init = reinterpret_cast<decltype(&xmlInitParser)>(::dlsym(handle, "xmlInitParser"))) init();
    return handle;
}

// Each is loaded once, on its first call from any thread, and never unloaded.
void* xml_library() {
    static void* const handle = open_xml_library();
    return handle;
}

void* bzip2_library() {
    static void* const handle = [] {
        void* debian = open_library("libbz2.so.1.0");
        return debian ? debian : open_library("libbz2.so.1");
    }();
    return handle;
}

void* lzma_library() {
    static void* const handle = open_library("liblzma.so.5");
    return handle;
}

void* zstd_library() {
    static void* const handle = open_library("libzstd.so.1");
    return handle;
}

void* cabinet_library() {
    static void* const handle = open_library("libmspack.so.0");
    return handle;
}

// Where the error handlers' accessors point without libxml2: the handlers
// the reader saves and restores around its work. Only read, never written,
// as nothing of libxml2 is there to call them.
xmlGenericErrorFunc no_generic_error = nullptr;
xmlStructuredErrorFunc no_structured_error = nullptr;
void* no_generic_context = nullptr;
void* no_structured_context = nullptr;

}  // namespace

void magpie::detail::init_xml_library() { (void)xml_library(); }

#define GIVES_NOTHING return {}
#define XML_FAILS return -1

// --- libxml2: the text reader, URIs, strings --------------------------------

MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, xmlTextReaderPtr, xmlReaderForIO,
                (xmlInputReadCallback read, xmlInputCloseCallback close, void* context, const char* url,
                 const char* encoding, int options),
                (read, close, context, url, encoding, options))
MAGPIE_DEFERRED(xml_library, return, void, xmlFreeTextReader, (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, return, void, xmlTextReaderSetStructuredErrorHandler,
                (xmlTextReaderPtr reader, xmlStructuredErrorFunc handler, void* context), (reader, handler, context))
MAGPIE_DEFERRED(xml_library, XML_FAILS, int, xmlTextReaderRead, (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, XML_FAILS, int, xmlTextReaderNodeType, (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, XML_FAILS, int, xmlTextReaderDepth, (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, XML_FAILS, int, xmlTextReaderIsEmptyElement, (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, const xmlChar*, xmlTextReaderConstLocalName, (xmlTextReaderPtr reader),
                (reader))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, const xmlChar*, xmlTextReaderConstNamespaceUri,
                (xmlTextReaderPtr reader), (reader))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, const xmlChar*, xmlTextReaderConstValue, (xmlTextReaderPtr reader),
                (reader))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, xmlNodePtr, xmlTextReaderCurrentNode, (xmlTextReaderPtr reader),
                (reader))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, xmlURIPtr, xmlParseURI, (const char* text), (text))
MAGPIE_DEFERRED(xml_library, return, void, xmlFreeURI, (xmlURIPtr uri), (uri))
MAGPIE_DEFERRED(xml_library, GIVES_NOTHING, int, xmlStrEqual, (const xmlChar* a, const xmlChar* b), (a, b))

// The per-thread error handlers: xmlGenericError and its kin are macros
// over these accessors.
MAGPIE_DEFERRED(xml_library, return, void, xmlSetGenericErrorFunc, (void* context, xmlGenericErrorFunc handler),
                (context, handler))
MAGPIE_DEFERRED(xml_library, return, void, xmlSetStructuredErrorFunc, (void* context, xmlStructuredErrorFunc handler),
                (context, handler))
MAGPIE_DEFERRED(xml_library, return &no_generic_error, xmlGenericErrorFunc*, __xmlGenericError, (void), ())
MAGPIE_DEFERRED(xml_library, return &no_generic_context, void**, __xmlGenericErrorContext, (void), ())
MAGPIE_DEFERRED(xml_library, return &no_structured_error, xmlStructuredErrorFunc*, __xmlStructuredError, (void), ())
MAGPIE_DEFERRED(xml_library, return &no_structured_context, void**, __xmlStructuredErrorContext, (void), ())

// --- libbz2 -----------------------------------------------------------------

MAGPIE_DEFERRED(bzip2_library, return BZ_CONFIG_ERROR, int, BZ2_bzDecompressInit,
                (bz_stream * stream, int verbosity, int small), (stream, verbosity, small))
MAGPIE_DEFERRED(bzip2_library, return BZ_PARAM_ERROR, int, BZ2_bzDecompress, (bz_stream * stream), (stream))
MAGPIE_DEFERRED(bzip2_library, return BZ_PARAM_ERROR, int, BZ2_bzDecompressEnd, (bz_stream * stream), (stream))

// --- liblzma ----------------------------------------------------------------

MAGPIE_DEFERRED(lzma_library, return LZMA_PROG_ERROR, lzma_ret, lzma_raw_decoder,
                (lzma_stream * stream, const lzma_filter* filters) lzma_nothrow, (stream, filters))
MAGPIE_DEFERRED(lzma_library, return LZMA_PROG_ERROR, lzma_ret, lzma_code,
                (lzma_stream * stream, lzma_action action) lzma_nothrow, (stream, action))
MAGPIE_DEFERRED(lzma_library, return, void, lzma_end, (lzma_stream * stream) lzma_nothrow, (stream))

// --- libzstd ----------------------------------------------------------------

// Any value of the top hundred or so of size_t is an error code.
#define ZSTD_FAILS return static_cast<size_t>(-1)

MAGPIE_DEFERRED(zstd_library, GIVES_NOTHING, ZSTD_DCtx*, ZSTD_createDCtx, (void), ())
MAGPIE_DEFERRED(zstd_library, return 0, size_t, ZSTD_freeDCtx, (ZSTD_DCtx * context), (context))
MAGPIE_DEFERRED(zstd_library, return 1, unsigned, ZSTD_isError, (size_t code), (code))
MAGPIE_DEFERRED(zstd_library, ZSTD_FAILS, size_t, ZSTD_DCtx_setParameter,
                (ZSTD_DCtx * context, ZSTD_dParameter parameter, int value), (context, parameter, value))
MAGPIE_DEFERRED(zstd_library, ZSTD_FAILS, size_t, ZSTD_decompressStream,
                (ZSTD_DStream * stream, ZSTD_outBuffer* output, ZSTD_inBuffer* input), (stream, output, input))

// --- libmspack --------------------------------------------------------------

MAGPIE_DEFERRED(cabinet_library, return MSPACK_ERR_OPEN, int, mspack_sys_selftest_internal, (int offset_size),
                (offset_size))
MAGPIE_DEFERRED(cabinet_library, GIVES_NOTHING, struct mscab_decompressor*, mspack_create_cab_decompressor,
                (struct mspack_system * system), (system))
MAGPIE_DEFERRED(cabinet_library, return, void, mspack_destroy_cab_decompressor,
                (struct mscab_decompressor * decompressor), (decompressor))
