/*
 * magpie — file identification by content.
 *
 * C interface: the FI* entry points, the stream handle HIOFILE and its
 * operations, open kinds, info queries and statuses.
 *
 * An identification reads the beginning of a stream (and other fixed places
 * where a format needs it), walks the signature table and answers a 16-bit
 * type ID. 1999 means "unidentified". No entry point throws; the library keeps
 * no writable state between calls, so identifications of different handles
 * may run on different threads at once.
 */
#ifndef MAGPIE_FI_H
#define MAGPIE_FI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MAGPIE_API __declspec(dllexport)
#else
#define MAGPIE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Stream handles
 *
 * A HIOFILE points to an object whose first nine fields are its operations,
 * in this order. Every operation answers 0 for success.
 * ------------------------------------------------------------------------- */

typedef struct MagpieStream* HIOFILE;

typedef int32_t (*MAGPIE_CLOSEOP)(HIOFILE h);
/* Reads up to size bytes; *count receives the number delivered (a short read
 * near the end still answers 0). */
typedef int32_t (*MAGPIE_READOP)(HIOFILE h, void* buffer, uint32_t size, uint32_t* count);
typedef int32_t (*MAGPIE_WRITEOP)(HIOFILE h, const void* buffer, uint32_t size, uint32_t* count);
/* whence: 0 from the start, 1 from the current position, 2 from the end. */
typedef int32_t (*MAGPIE_SEEKOP)(HIOFILE h, uint16_t whence, int32_t offset);
typedef int32_t (*MAGPIE_TELLOP)(HIOFILE h, uint32_t* position);
typedef int32_t (*MAGPIE_INFOOP)(HIOFILE h, uint32_t query, void* buffer);
/* Opens a derived handle. It is called through the table of the parent that
 * the record names (kinds 39 and 41: the parent is in *out on entry). */
typedef int32_t (*MAGPIE_OPENOP)(HIOFILE* out, uint32_t kind, void* record, uint32_t mode);
typedef int32_t (*MAGPIE_SEEK64OP)(HIOFILE h, uint16_t whence, int64_t offset);
typedef int32_t (*MAGPIE_TELL64OP)(HIOFILE h, int64_t* position);

struct MagpieStream {
    MAGPIE_CLOSEOP close;
    MAGPIE_READOP read;
    MAGPIE_WRITEOP write;
    MAGPIE_SEEKOP seek;
    MAGPIE_TELLOP tell;
    MAGPIE_INFOOP info;
    MAGPIE_OPENOP open;
    MAGPIE_SEEK64OP seek64; /* may be null */
    MAGPIE_TELL64OP tell64; /* may be null */
};

/* Open kinds (second argument of the open operation). */
enum {
    IOOPEN_DERIVED = 8,          /* parent, then two 64-bit values: start and size */
    IOOPEN_CHILD_STREAM = 11,    /* IOOPENREC: named child stream of a storage */
    IOOPEN_CHILD_STORAGE = 12,   /* IOOPENREC: named child storage of a storage */
    IOOPEN_DERIVED_SUB = 19,     /* stream derived from a kind-8 stream */
    IOOPEN_ZIP_VIEW = 39,        /* *out holds the stream; opens its ZIP directory */
    IOOPEN_ZIP_MEMBER = 40,      /* IOOPENREC naming a member path */
    IOOPEN_CAB_VIEW = 41,        /* *out holds the stream; opens it as a cabinet */
    IOOPEN_CAB_MEMBER = 42       /* IOCABMEMBERREC */
};

/* The child-open and member-open record: the parent handle directly
 * followed by a NUL-terminated 8-bit name ("/" separates ZIP folders; a name
 * ending in "/" is a folder entry). */
typedef struct IOOPENREC {
    HIOFILE parent;
    char name[512];
    uint64_t reserved_all_ones; /* byte 520; set to all ones for ZIP members */
    uint8_t reserved_pad[6];
    uint16_t reserved_zero;     /* byte 534 */
} IOOPENREC;

/* Cabinet member record: the cabinet view, the match value (1: by name,
 * 0: the first member), and the member name as UTF-16. */
typedef struct IOCABMEMBERREC {
    HIOFILE cabinet;
    uint32_t match;
    uint16_t name[260];
} IOCABMEMBERREC;

/* Info queries (second argument of the info operation). */
enum {
    IOINFO_NAME = 3,          /* 260 bytes (8-bit) or 520 bytes (16-bit): the file's name */
    IOINFO_IS_STORAGE = 4,    /* null buffer; answers 0 exactly for a structured storage */
    IOINFO_CLASS_ID = 5,      /* 16 bytes: the storage's class identifier */
    IOINFO_NAME_FORM = 14,    /* 32-bit value: 2 for 8-bit names, 4 for 16-bit names */
    IOINFO_HAS_64BIT = 24,    /* null buffer; answers 0 when seek64/tell64 may be used */
    /* 32-bit value (buffer may be null): answers 0, with the errno value in
     * the buffer, once a read of the stream (or of anything opened from it)
     * has failed. Identification then answers "could not be read" rather
     * than judge the bytes it did get: FIIdHandle gives result 1999 and
     * status -1, FIIdFile status 0xFFFF. A caller's own stream may answer
     * it; one that does not is taken never to have failed. */
    IOINFO_READ_FAILED = 30
};

/* Status values of the operations. */
enum {
    IOERR_OK = 0,
    IOERR_UNKNOWN = -1,
    IOERR_BADPARAM = -2,
    IOERR_NOFILE = -3,        /* no such file, child or member */
    IOERR_NOMEMORY = -4,
    IOERR_NOTFOUND = -5,      /* no such cabinet member */
    IOERR_UNSUPPORTED = -6,   /* the handle does not offer this operation or kind */
    IOERR_BADFORMAT = -7,     /* the content is not of the requested container kind */
    IOERR_READ = -8,
    IOERR_EOF = -9
};

/* ---------------------------------------------------------------------------
 * Identification
 * ------------------------------------------------------------------------- */

/* Specification types of FIIdFile and IOOpen. */
enum {
    IOTYPE_PATH = 1,   /* a NUL-terminated 8-bit path */
    IOTYPE_MEMORY = 3  /* an IOMEMSPEC */
};

/* A memory buffer to be read as a stream. The name, when not null, is the
 * file name the content came under (its extension takes part in some tests).
 * The buffer must outlive the handle; it is never copied or written. */
typedef struct IOMEMSPEC {
    const void* data;
    size_t size;
    const char* name;
} IOMEMSPEC;

/* Flags of FIIdFile and FIIdHandle. */
enum {
    FIFLAG_ALLOW_TEXT = 1,   /* the text fallback may run (with FIFLAG_DECIDE_TEXT) */
    FIFLAG_DECIDE_TEXT = 2   /* the flags decide about the text fallback, not option 338486 */
};

/* Statuses of FIIdFile. */
enum {
    FISTATUS_OK = 0,
    FISTATUS_EMPTY = 10,       /* unidentified and empty */
    FISTATUS_FAILED = 0xFFFF   /* could not open the file */
};

enum { FI_UNKNOWN = 1999, FI_CHECK_ENCODED = 4050 };

/* Initialises the host services; answers 0 on success. */
MAGPIE_API int32_t FIInit(void);
MAGPIE_API int32_t FIDeInit(void);

/* Identifies a file given by specification (specType IOTYPE_PATH or
 * IOTYPE_MEMORY). Answers 0, FISTATUS_EMPTY for an empty unidentified file
 * (and writes a line to standard output), or 0xFFFF when the file cannot be
 * opened. *result receives the type ID. */
MAGPIE_API uint16_t FIIdFile(uint32_t specType, const void* spec, uint32_t flags, uint16_t* result);
/* As FIIdFile; on status 0 also fetches the display name into name. */
MAGPIE_API uint16_t FIIdFileEx(uint32_t specType, const void* spec, uint32_t flags, uint16_t* result,
                               char* name, uint16_t nameSize);
/* Identifies an open stream; the caller keeps it. Answers 0, or -1 when the
 * probe cannot be created (result 1999). The handle is left at offset 0. */
MAGPIE_API int16_t FIIdHandle(HIOFILE handle, uint32_t flags, uint16_t* result);
/* Runs one check alone; only 4050 (encoded attachments) is known. */
MAGPIE_API uint16_t FIIdSpecial(HIOFILE handle, uint16_t check);

/* Catalogue enumeration: cursor is 999 before the first ID, 9999 after the
 * last. Answers 1 while an ID was delivered, 0 at the end. IDs 3000 to 3999
 * are the formats beyond the documents (executables, bytecode, keys, disk
 * images, data files, scripts); they lie inside both the enumerated range
 * and the range FIGetIDString names (1000 to 5102). */
MAGPIE_API int32_t FIGetFirstId(uint16_t* cursor, uint16_t* id, char* name, uint16_t nameSize);
MAGPIE_API int32_t FIGetNextId(uint16_t* cursor, uint16_t* id, char* name, uint16_t nameSize);
/* Writes the display name of id; answers its length (0 when there is none). */
MAGPIE_API int32_t FIGetIDString(uint16_t id, char* name, uint16_t nameSize);

#ifdef __cplusplus
}
#endif

#endif /* MAGPIE_FI_H */
