/*
 * magpie — the member walk for C callers.
 *
 * magpie_walk_members opens an input that is a container and calls back once
 * per member (parents before their members) with the member's parent chain,
 * its name inside its parent, its size, its identification and a status;
 * containers inside are walked in turn, within the budgets of
 * MAGPIE_MEMBER_LIMITS. No name read from an input is ever used as a path.
 *
 *     static int on_member(const MAGPIE_MEMBER* m, void* user) {
 *         printf("%s: %u\n", m->name, m->type_id);
 *         return 0;          // non-zero stops the walk
 *     }
 *     MAGPIE_MEMBER_LIMITS limits;
 *     magpie_member_limits_init(&limits);
 *     uint16_t outer = 0;
 *     magpie_walk_members(IOTYPE_PATH, "bundle.zip", &limits, on_member, NULL, &outer);
 */
#ifndef MAGPIE_MEMBERS_H
#define MAGPIE_MEMBERS_H

#include "magpie/fi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Member statuses (MAGPIE_MEMBER.status). */
enum {
    MAGPIE_MEMBER_OK = 0,
    MAGPIE_MEMBER_ENCRYPTED = 1,      /* needs a key; identified from what is readable */
    MAGPIE_MEMBER_LINK = 2,           /* a symbolic or hard link, not followed */
    MAGPIE_MEMBER_SPECIAL = 3,        /* a device, FIFO or socket entry, not read */
    MAGPIE_MEMBER_TRUNCATED = 4,      /* the data ended early or failed to decode */
    MAGPIE_MEMBER_SIZE_MISMATCH = 5,  /* the data is longer than its header claims */
    MAGPIE_MEMBER_DEPTH_LIMIT = 6,    /* a container at the depth limit, not opened */
    MAGPIE_MEMBER_RATIO_LIMIT = 7,    /* decompression stopped at the ratio budget */
    MAGPIE_MEMBER_BYTE_LIMIT = 8,     /* the input's decompressed-byte budget ran out */
    MAGPIE_MEMBER_MEMBER_LIMIT = 9,   /* the input's member budget ran out */
    MAGPIE_MEMBER_TEMP_FILE_LIMIT = 10, /* too large for memory, no temporary file allowed */
    MAGPIE_MEMBER_UNREADABLE = 11     /* the container could not be read past here */
};

typedef struct MAGPIE_MEMBER_LIMITS {
    uint32_t max_depth;         /* default 8 */
    uint32_t max_temp_files;    /* default 4 */
    uint64_t max_members;       /* per input, default 100000 */
    uint64_t max_bytes;         /* decompressed per input, default 4 GiB */
    uint64_t max_ratio;         /* decompressed to compressed per member, default 1000 ... */
    uint64_t ratio_grace;       /* ... beyond the first bytes, default 1 MiB */
    uint64_t memory_cap;        /* members up to this are held in memory, default 64 MiB */
    const char* temp_dir;       /* null: $TMPDIR or /tmp */
    uint32_t flags;             /* FIIdFile flags for the identification of members */
} MAGPIE_MEMBER_LIMITS;

typedef struct MAGPIE_MEMBER {
    const char* const* parents; /* parent paths, outermost (the input) first */
    uint32_t parent_count;
    uint32_t depth;             /* 1 for a member of the input itself */
    const char* name;           /* the name inside its parent ("" for a rest record) */
    uint64_t size;
    int32_t size_known;
    uint32_t status;            /* MAGPIE_MEMBER_* */
    const char* status_name;    /* "ok", "encrypted", ... */
    uint16_t type_id;           /* the member's type ID (1999: unidentified) */
    uint16_t id_status;         /* as FIIdFile: 0, 10 (empty) or 0xFFFF */
    int32_t damaged;
    int32_t rest;               /* stands for the rest of its parent, not walked */
} MAGPIE_MEMBER;

/* Answers 0 to go on, non-zero to stop the walk. Every pointer of the
 * member is valid during the call only. */
typedef int (*MAGPIE_MEMBER_CALLBACK)(const MAGPIE_MEMBER* member, void* user);

MAGPIE_API void magpie_member_limits_init(MAGPIE_MEMBER_LIMITS* limits);

/* Walks the input that spec names (IOTYPE_PATH or IOTYPE_MEMORY, as
 * FIIdFile takes). limits may be null for the defaults. *input_id (may be
 * null) receives the input's own type ID. Answers the input's status as
 * FIIdFile does: 0, FISTATUS_EMPTY, or FISTATUS_FAILED when it cannot be
 * opened. */
MAGPIE_API uint16_t magpie_walk_members(uint32_t specType, const void* spec, const MAGPIE_MEMBER_LIMITS* limits,
                                        MAGPIE_MEMBER_CALLBACK callback, void* user, uint16_t* input_id);

#ifdef __cplusplus
}
#endif

#endif /* MAGPIE_MEMBERS_H */
