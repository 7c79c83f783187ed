/*
 * magpie host services: stream opening, options, the string table, the XML
 * pull reader and the package-part library. The identification engine reads
 * everything through these; callers that bring their own streams may use
 * them too.
 */
#ifndef MAGPIE_HOST_H
#define MAGPIE_HOST_H

#include "magpie/fi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Lifecycle, streams, options, strings
 * ------------------------------------------------------------------------- */

/* Answers 0 on the first initialisation, 0x900 when already initialised. */
MAGPIE_API int32_t UTInit(uint32_t flags);
MAGPIE_API int32_t UTDeInit(void);

/* Opens a stream: specType IOTYPE_PATH (spec is a NUL-terminated path) or
 * IOTYPE_MEMORY (spec is an IOMEMSPEC). A file whose content is a sound
 * compound file opens as a structured storage. Answers 0 and a handle that
 * the caller closes with its close operation. */
MAGPIE_API int32_t IOOpen(HIOFILE* out, uint32_t specType, const void* spec, uint32_t mode);
/* Sets an item of an archive view (item 39 on a ZIP view); other handles
 * ignore it. */
MAGPIE_API int32_t IOSetInfo(HIOFILE handle, uint32_t item, uint32_t kind, void* value);

/* The open operation of the library's own plain streams, for a caller's
 * stream to delegate to: it opens the ZIP view (kind 39) and the cabinet
 * view (kind 41) over the stream that *out holds on entry, and derived
 * ranges (kinds 8 and 19), so Office packages, OpenDocument files and
 * cabinet documents read through a caller's stream get their full
 * identification. A caller's open operation handles the kinds it knows
 * (child streams and storages, kinds 11 and 12) and passes the others on:
 *
 *     int32_t my_open(HIOFILE* out, uint32_t kind, void* rec, uint32_t mode) {
 *         if (kind == IOOPEN_CHILD_STREAM) return open_my_child(out, rec);
 *         return IOOpenDefault(out, kind, rec, mode);
 *     }
 *
 * Views and ranges read the stream through its own operations; it must
 * outlive them. */
MAGPIE_API int32_t IOOpenDefault(HIOFILE* out, uint32_t kind, void* record, uint32_t mode);
/* The ZIP view or the cabinet view over a stream, directly; 0 and the view
 * (closed with its close operation), or an error when the stream is not of
 * that kind. */
MAGPIE_API int32_t IOOpenZipView(HIOFILE stream, HIOFILE* view);
MAGPIE_API int32_t IOOpenCabView(HIOFILE stream, HIOFILE* view);

typedef void* HOPTIONSET;

enum {
    UTOPT_PROBE_WINDOW_KB = 112,     /* probe window size in kilobytes (default 2) */
    UTOPT_HOST_FLAGS = 338482,       /* FIInit sets bit value 4 */
    UTOPT_TEXT_FALLBACK = 338486     /* bit value 1: the text fallback may run (default 1) */
};

MAGPIE_API HOPTIONSET UTGetGlobalOptionSet(void);
/* Reads an option; *size holds the buffer size on entry (0 means "at least 4")
 * and the value's size on return. Answers 0 when the option exists. */
MAGPIE_API int32_t UTGetOption(HOPTIONSET set, uint32_t option, void* value, uint32_t* size);
MAGPIE_API int32_t UTSetOption(HOPTIONSET set, uint32_t option, const void* value, uint32_t size);
MAGPIE_API int32_t UTGetGlobalOption(uint32_t option, void* value, uint32_t* size);

/* String table. The display name of type ID n has the key n | 0x10000.
 * Answers 0 and writes the NUL-terminated string (cut to the buffer) when the
 * key has a string; non-zero otherwise. */
MAGPIE_API int32_t UTGetString(uint32_t key, char* buffer, uint16_t size, uint32_t reserved);

/* ---------------------------------------------------------------------------
 * XML pull reader
 *
 * A reading pass: UTXMLInit, optionally UTXMLSetOption, one or more
 * UTXMLAddTagMap, a loop of UTXMLReadNextTag (with UTXMLGetAttribute and
 * UTXMLReadContent on the current tag), then UTXMLDeInit. The document is
 * read from offset 0 of the stream; no network, external entities, DTDs or
 * entity substitution. Text reaches callers as NUL-terminated UTF-16.
 * ------------------------------------------------------------------------- */

typedef struct UTXMLSTATE {
    void* impl; /* owned by the reader between UTXMLInit and UTXMLDeInit */
} UTXMLSTATE;

typedef struct UTXMLTAGMAP {
    uint32_t tagId;
    const char* name; /* local name */
} UTXMLTAGMAP;

enum { UTXML_CLOSING_TAG = 0x1000, UTXML_NO_TAG = 0xFFFFFFFFu, UTXML_END = -101 };

typedef struct UTXMLTAGINFO {
    uint32_t nsId;  /* namespace ID of the map that matched */
    uint32_t tagId; /* UTXML_NO_TAG when no registered map names the element */
    uint16_t flags; /* UTXML_CLOSING_TAG on a closing tag */
} UTXMLTAGINFO;

MAGPIE_API int16_t UTXMLInit(UTXMLSTATE* state, HIOFILE document);
MAGPIE_API int16_t UTXMLSetOption(UTXMLSTATE* state, uint32_t option, uint32_t value);
MAGPIE_API int16_t UTXMLAddTagMap(UTXMLSTATE* state, const char* namespaceUri, uint32_t nsId,
                                  uint32_t reserved, const UTXMLTAGMAP* map, uint16_t count);
/* Answers 0 for a tag read (an empty element is one opening tag), UTXML_END
 * at the clean end of the document, another negative value when the document
 * is not well-formed or cannot be read. */
MAGPIE_API int16_t UTXMLReadNextTag(UTXMLSTATE* state, UTXMLTAGINFO* tag, uint64_t* reserved);
/* *length counts UTF-16 units including the terminating NUL. The value stays
 * valid until the next reader call. */
MAGPIE_API int16_t UTXMLGetAttribute(UTXMLSTATE* state, uint32_t reserved, const char* localName,
                                     const uint16_t** value, uint32_t* length);
/* Stores the current element's text, without a terminator and cut to
 * capacity characters; *count never exceeds capacity. */
MAGPIE_API int16_t UTXMLReadContent(UTXMLSTATE* state, uint32_t reserved, uint16_t* buffer,
                                    uint16_t capacity, uint32_t* count);
/* The value of the decimal digits at the start of text (0 when none). */
MAGPIE_API int16_t UTXMLGetDecDWord(const uint16_t* text, uint32_t* value, uint16_t* reserved);
MAGPIE_API int16_t UTXMLDeInit(UTXMLSTATE* state);

/* 0 when the first n characters are equal, compared as strncmp does (each
 * UTF-16 unit against a byte value). */
MAGPIE_API int32_t UTwsstrncmp(const uint16_t* wide, const char* narrow, uint32_t n);
/* Copies narrow and its terminator into wide, one unit per byte. */
MAGPIE_API void UTwsstrcpy(uint16_t* wide, const char* narrow);

/* ---------------------------------------------------------------------------
 * Package parts (Open Packaging Conventions) over a ZIP archive view
 * ------------------------------------------------------------------------- */

typedef struct MagpiePackage* PKGHANDLE;
typedef struct MagpiePackagePart* PKGPART;

/* A package-level relationship. target is relative, as written in the
 * relationship part, valid until PKGDeinit. */
typedef struct PKGRELATTR {
    uint8_t reserved0[24];
    const uint16_t* target;  /* byte offset 24 */
    uint8_t reserved1[4];
    uint16_t targetLength;   /* byte offset 36, in UTF-16 units */
    uint8_t reserved2[2];
} PKGRELATTR;

/* Answers 0 only for archives with package structure ("[Content_Types].xml"). */
MAGPIE_API int16_t PKGInitEx(HIOFILE archive, PKGHANDLE* package);
MAGPIE_API int16_t PKGGetRelAttrByType(PKGRELATTR* rel, uint32_t reserved, const char* type, PKGHANDLE package);
MAGPIE_API int16_t PKGOpenFileByTarget(PKGPART* part, const uint16_t* name, PKGHANDLE package);
MAGPIE_API int16_t PKGOpenFileByType(PKGPART* part, uint32_t* reserved, const char* type, PKGHANDLE package);
MAGPIE_API HIOFILE PKGGetHIOFILE(PKGPART part);
/* Accepts a null part. */
MAGPIE_API int16_t PKGCloseFile(PKGPART part);
MAGPIE_API int16_t PKGDeinit(PKGHANDLE package);

#ifdef __cplusplus
}
#endif

#endif /* MAGPIE_HOST_H */
