// The archive and mail libraries of the member walk, loaded when a walk first
// calls them rather than when the process starts (host/deferred_library.h).
//
// Most scans never open a member, yet loading libarchive and GMime at start
// (with GLib, GIO, GPGME and the compression, crypto and mount libraries they
// bring, every one bound at once) costs a short-lived process several
// milliseconds: more than identifying a few hundred small files. Should a
// library be missing from the system, every call answers as a failure would
// (no handle, an error code, nothing read), so a walk reports its members
// unreadable instead of the process failing to start.
//
// A function of either library called anywhere in the library must be listed
// here (the link fails otherwise, naming it).
#include "members/deferred_libraries.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdarg>

#include "host/deferred_library.h"
#include "host/xml_pass.h"

// GLib wraps these two in macros of the same name; the functions are what
// is defined here.
#undef g_once_init_enter
#undef g_once_init_leave

namespace {

// The names the dynamic linker would have loaded at start: libarchive 3 and
// GMime 3 have kept these across their releases.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
static_assert(GMIME_MAJOR_VERSION == 3);

// libarchive reads some formats with the XML library, which it brings with
// it: that is initialised, as our own first use of it would, before any
// thread can call into libarchive.
void* open_archive_library() {
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle) magpie::detail::init_xml_library();
    return handle;
}

// Each is loaded once, on its first call from any thread, and never unloaded.
void* archive_library() {
    static void* const handle = open_archive_library();
    return handle;
}

// GMime, with the GObject below it.
void* mail_library() {
    static void* const handle = ::dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

}  // namespace

bool magpie::detail::members::mail_library_loaded() { return mail_library() != nullptr; }

#define ARCHIVE_FAILS return ARCHIVE_FATAL
#define ARCHIVE_GIVES_NOTHING return {}

// --- libarchive -------------------------------------------------------------

MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, struct archive*, archive_read_new, (void), ())
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_free, (struct archive * a), (a))
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_open2,
                (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                 archive_skip_callback* skip, archive_close_callback* close),
                (a, data, open, read, skip, close))
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_set_seek_callback,
                (struct archive * a, archive_seek_callback* seek), (a, seek))
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_next_header,
                (struct archive * a, struct archive_entry** entry), (a, entry))
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_data_block,
                (struct archive * a, const void** buffer, size_t* size, la_int64_t* offset),
                (a, buffer, size, offset))
MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, archive_read_has_encrypted_entries, (struct archive * a), (a))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, const char*, archive_error_string, (struct archive * a), (a))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, la_int64_t, archive_filter_bytes, (struct archive * a, int n),
                (a, n))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, int, archive_filter_count, (struct archive * a), (a))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, int, archive_format, (struct archive * a), (a))

#define MAGPIE_DEFERRED_SUPPORT(name) \
    MAGPIE_DEFERRED(archive_library, ARCHIVE_FAILS, int, name, (struct archive * a), (a))
MAGPIE_DEFERRED_SUPPORT(archive_read_support_filter_all)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_7zip)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_ar)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_cpio)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_gnutar)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_iso9660)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_lha)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_rar)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_rar5)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_raw)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_tar)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_warc)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_xar)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_zip_seekable)
MAGPIE_DEFERRED_SUPPORT(archive_read_support_format_zip_streamable)

MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, __LA_MODE_T, archive_entry_filetype,
                (struct archive_entry * e), (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, const char*, archive_entry_hardlink, (struct archive_entry * e),
                (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, int, archive_entry_is_data_encrypted,
                (struct archive_entry * e), (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, const char*, archive_entry_pathname, (struct archive_entry * e),
                (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, const char*, archive_entry_pathname_utf8,
                (struct archive_entry * e), (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
MAGPIE_DEFERRED(archive_library, ARCHIVE_GIVES_NOTHING, int, archive_entry_size_is_set, (struct archive_entry * e),
                (e))

// --- GMime and the GObject calls its type macros make -----------------------

#define MAIL_GIVES_NOTHING return {}
#define MAIL_FAILS return -1
// A stream made over a descriptor owns it, so one that cannot be made
// closes it as the stream would have.
#define MAIL_CLOSES_THE_DESCRIPTOR \
    {                              \
        ::close(fd);               \
        return nullptr;            \
    }

MAGPIE_DEFERRED(mail_library, return, void, g_mime_init, (void), ())
MAGPIE_DEFERRED(mail_library, return, void, g_object_unref, (gpointer object), (object))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GTypeInstance*, g_type_check_instance_cast,
                (GTypeInstance * instance, GType type), (instance, type))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, gboolean, g_type_check_instance_is_a,
                (GTypeInstance * instance, GType type), (instance, type))

#define MAGPIE_DEFERRED_TYPE(name) MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GType, name, (void), ())
MAGPIE_DEFERRED_TYPE(g_mime_application_pkcs7_mime_get_type)
MAGPIE_DEFERRED_TYPE(g_mime_message_part_get_type)
MAGPIE_DEFERRED_TYPE(g_mime_multipart_encrypted_get_type)
MAGPIE_DEFERRED_TYPE(g_mime_object_get_type)
MAGPIE_DEFERRED_TYPE(g_mime_part_get_type)
MAGPIE_DEFERRED_TYPE(g_mime_stream_filter_get_type)

MAGPIE_DEFERRED(mail_library, return GMIME_SECURE_MIME_TYPE_UNKNOWN, GMimeSecureMimeType,
                g_mime_application_pkcs7_mime_get_smime_type, (GMimeApplicationPkcs7Mime * part), (part))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, gboolean, g_mime_content_type_is_type,
                (GMimeContentType * type, const char* name, const char* subtype), (type, name, subtype))
MAGPIE_DEFERRED(mail_library, return GMIME_CONTENT_ENCODING_DEFAULT, GMimeContentEncoding,
                g_mime_data_wrapper_get_encoding, (GMimeDataWrapper * wrapper), (wrapper))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeStream*, g_mime_data_wrapper_get_stream,
                (GMimeDataWrapper * wrapper), (wrapper))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeFilter*, g_mime_filter_basic_new,
                (GMimeContentEncoding encoding, gboolean encode), (encoding, encode))
MAGPIE_DEFERRED(mail_library, return, void, g_mime_message_foreach,
                (GMimeMessage * message, GMimeObjectForeachFunc callback, gpointer data), (message, callback, data))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, const char*, g_mime_message_get_subject, (GMimeMessage * message),
                (message))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeMessage*, g_mime_message_part_get_message,
                (GMimeMessagePart * part), (part))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeContentType*, g_mime_object_get_content_type,
                (GMimeObject * object), (object))
MAGPIE_DEFERRED(mail_library, MAIL_FAILS, ssize_t, g_mime_object_write_to_stream,
                (GMimeObject * object, GMimeFormatOptions* options, GMimeStream* stream), (object, options, stream))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeMessage*, g_mime_parser_construct_message,
                (GMimeParser * parser, GMimeParserOptions* options), (parser, options))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeParser*, g_mime_parser_new_with_stream, (GMimeStream * stream),
                (stream))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeDataWrapper*, g_mime_part_get_content, (GMimePart * part),
                (part))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, const char*, g_mime_part_get_filename, (GMimePart * part), (part))
MAGPIE_DEFERRED(mail_library, MAIL_FAILS, int, g_mime_stream_filter_add, (GMimeStreamFilter * stream, GMimeFilter* filter),
                (stream, filter))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeStream*, g_mime_stream_filter_new, (GMimeStream * stream),
                (stream))
MAGPIE_DEFERRED(mail_library, MAIL_CLOSES_THE_DESCRIPTOR, GMimeStream*, g_mime_stream_fs_new, (int fd), (fd))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeStream*, g_mime_stream_mem_new, (void), ())
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GMimeStream*, g_mime_stream_mem_new_with_buffer,
                (const char* buffer, size_t length), (buffer, length))
MAGPIE_DEFERRED(mail_library, MAIL_FAILS, ssize_t, g_mime_stream_read, (GMimeStream * stream, char* buffer, size_t length),
                (stream, buffer, length))
MAGPIE_DEFERRED(mail_library, MAIL_FAILS, int, g_mime_stream_reset, (GMimeStream * stream), (stream))
MAGPIE_DEFERRED(mail_library, MAIL_FAILS, gint64, g_mime_stream_seek,
                (GMimeStream * stream, gint64 offset, GMimeSeekWhence whence), (stream, offset, whence))
MAGPIE_DEFERRED(mail_library, return, void, g_mime_parser_set_persist_stream, (GMimeParser * parser, gboolean persist),
                (parser, persist))
MAGPIE_DEFERRED(mail_library, return, void, g_mime_stream_construct, (GMimeStream * stream, gint64 start, gint64 end),
                (stream, start, end))
MAGPIE_DEFERRED_TYPE(g_mime_stream_get_type)

// What G_DEFINE_TYPE expands to, for the walk's own GMime stream classes.
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, const gchar*, g_intern_static_string, (const gchar* string), (string))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, gboolean, g_once_init_enter, (volatile void* location), (location))
MAGPIE_DEFERRED(mail_library, return, void, g_once_init_leave, (volatile void* location, gsize result),
                (location, result))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, GType, g_type_register_static_simple,
                (GType parent, const gchar* name, guint class_size, GClassInitFunc class_init, guint instance_size,
                 GInstanceInitFunc instance_init, GTypeFlags flags),
                (parent, name, class_size, class_init, instance_size, instance_init, flags))
MAGPIE_DEFERRED(mail_library, return, void, g_type_class_adjust_private_offset, (gpointer type_class, gint* offset),
                (type_class, offset))
MAGPIE_DEFERRED(mail_library, MAIL_GIVES_NOTHING, gpointer, g_type_class_peek_parent, (gpointer type_class),
                (type_class))

// The one variadic entry point, forwarded through its va_list form.
extern "C" gpointer g_object_new(GType type, const gchar* first_property, ...) {
    static const auto real =
        reinterpret_cast<decltype(&g_object_new_valist)>(magpie::detail::deferred_symbol(mail_library, "g_object_new_valist"));
    if (!real) return nullptr;
    va_list properties;
    va_start(properties, first_property);
    GObject* object = real(type, first_property, properties);
    va_end(properties);
    return object;
}
