// Packages built in code for the package verifiers' tests: Office Open XML
// packages, OpenDocument and StarOffice XML packages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/zip_writer.h"

namespace magpie::test {

// --- Office Open XML -------------------------------------------------------------

inline constexpr char kTransitional[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
inline constexpr char kStrict[] = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
// Built from the prefix above, so the order matters. Static tables in a file that includes this
// header can use these strings, as they are constructed first.
inline const std::string kOfficeDocumentRel = std::string(kTransitional) + "officeDocument";
inline const std::string kStrictOfficeDocumentRel = std::string(kStrict) + "officeDocument";
inline const std::string kExtendedRel = std::string(kTransitional) + "extended-properties";
// The last part is spelled differently in the two families: "extendedProperties" here,
// "extended-properties" in the transitional one.
inline const std::string kStrictExtendedRel = std::string(kStrict) + "extendedProperties";
inline constexpr char kXpsRel[] = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
inline constexpr char kVisioRel[] = "http://schemas.microsoft.com/visio/2010/relationships/document";
inline constexpr char kDatabaseTemplateRel[] = "http://schemas.microsoft.com/office/access/2005/04/template/start";
inline constexpr char kOpenXml[] = "application/vnd.openxmlformats-officedocument.";
inline constexpr char kContentTypesNs[] = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr char kDraftContentTypesNs[] = "http://schemas.microsoft.com/package/2005/06/content-types";

// The extended-properties part with the given AppVersion elements' texts.
inline std::string app_properties(std::initializer_list<std::string> versions, bool strict = false) {
    // The strict flag changes the XML namespace only. A strict package also needs properties_rel
    // set to kStrictExtendedRel. An empty list gives a part without AppVersion, and several
    // versions give repeated elements.
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Properties xmlns=\"") +
                      (strict ? "http://purl.oclc.org/ooxml/officeDocument/extendedProperties"
                              : "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties") +
                      "\"><Application>Microsoft Office Word</Application><DocSecurity>0</DocSecurity>";
    for (const std::string& v : versions) xml += "<AppVersion>" + v + "</AppVersion>";
    return xml + "</Properties>";
}

// The defaults describe a transitional package with a Word path. content_type has no default and
// is written as an empty attribute when left out.
struct Ooxml {
    std::string main_rel = kOfficeDocumentRel;
    std::string target = "word/document.xml";
    std::string content_type;     // of the main part
    bool by_default = false;      // a "Default" for the part's extension instead of an "Override"
    std::string properties;       // the extended-properties part; none when empty
    std::string properties_rel = kExtendedRel;
    std::string types_ns = kContentTypesNs;
    std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
    // Inserted as raw XML after the main relationship; the ids rId1 to rId3 are taken.
    std::string extra_rels;       // more package relationships
    std::vector<std::pair<std::string, std::string>> extra_members;
};

inline std::string ooxml(const Ooxml& p) {
    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types xmlns=\"" + p.types_ns +
                        "\"><Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
    std::string part = p.target;
    // The relationship keeps the target as given, but member names in the archive have no leading
    // slash. "/word/document.xml" is stored as "word/document.xml", and the Override below puts
    // the slash back.
    if (!part.empty() && part[0] == '/') part.erase(0, 1);
    if (p.by_default) {
        // "word/document.xml" gives "xml". Without a dot, rfind returns npos, adding 1 wraps to 0,
        // and the whole name is taken.
        const std::string ext = part.substr(part.rfind('.') + 1);
        types += "<Default Extension=\"" + ext + "\" ContentType=\"" + p.content_type + "\"/>";
    } else {
        // The general type for "xml" means that the main part's own type can be found only through
        // its Override. The entry for docProps/app.xml is written even when the package has no
        // such part.
        types += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Override PartName=\"/docProps/app.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
                 "<Override PartName=\"/" + part + "\" ContentType=\"" + p.content_type + "\"/>";
    }
    types += "</Types>";

    // The main relationship comes after the others, so a reader has to pick it by its type and not
    // by its position.
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Relationships xmlns=\"" + p.rels_ns + "\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
        "core-properties\" Target=\"docProps/core.xml\"/>";
    if (!p.properties.empty())
        rels += "<Relationship Id=\"rId2\" Type=\"" + p.properties_rel + "\" Target=\"docProps/app.xml\"/>";
    rels += "<Relationship Id=\"rId3\" Type=\"" + p.main_rel + "\" Target=\"" + p.target + "\"/>" + p.extra_rels +
            "</Relationships>";

    ZipWriter zip;
    zip.add("[Content_Types].xml", types).add("_rels/.rels", rels).add("docProps/core.xml", "<cp:coreProperties/>");
    // Same condition as for rId2 above, so the relationship and the part appear together or not at
    // all.
    if (!p.properties.empty()) zip.add("docProps/app.xml", p.properties);
    zip.add(part, "<?xml version=\"1.0\"?><document/>");
    for (const auto& [name, content] : p.extra_members) zip.add(name, content);
    return zip.bytes();
}

// --- OpenDocument and StarOffice XML -----------------------------------------------

inline constexpr char kManifestNs[] = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
inline constexpr char kStarOfficeManifestNs[] = "http://openoffice.org/2001/manifest";
inline constexpr char kMetaNs[] = "urn:oasis:names:tc:opendocument:xmlns:meta:1.0";
inline constexpr char kStarOfficeMetaNs[] = "http://openoffice.org/2000/meta";

// media_type goes into both the mimetype member and the manifest's root entry, so the two agree.
// The two namespaces are set separately; a full StarOffice package needs both changed.
struct Odf {
    std::string media_type;
    std::string version;          // of the root entry; none when empty
    std::string generator;        // meta.xml's generator; no meta.xml when empty
    std::string manifest_ns = kManifestNs;
    std::string meta_ns = kMetaNs;
    std::string before_root;      // manifest content before the root entry
};

inline std::string odf_manifest(const Odf& p) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (p.manifest_ns == kStarOfficeManifestNs)
        xml += "<!DOCTYPE manifest:manifest PUBLIC \"-//OpenOffice.org//DTD Manifest 1.0//EN\" \"Manifest.dtd\">";
    xml += "<manifest:manifest xmlns:manifest=\"" + p.manifest_ns + "\">" + p.before_root +
           "<manifest:file-entry manifest:media-type=\"" + p.media_type + "\" manifest:full-path=\"/\"";
    // The root entry's tag is still open here, which is why the version can be added as an
    // attribute; the next line closes it.
    if (!p.version.empty()) xml += " manifest:version=\"" + p.version + "\"";
    // meta.xml is listed even when odf leaves that member out for an empty generator.
    xml += "/><manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"content.xml\"/>"
           "<manifest:file-entry manifest:media-type=\"text/xml\" manifest:full-path=\"meta.xml\"/>"
           "</manifest:manifest>";
    return xml;
}

// Another element stands before the generator, so a reader has to find it by name.
inline std::string odf_meta(const Odf& p) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-meta "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" xmlns:meta=\"" +
           p.meta_ns + "\"><office:meta><meta:initial-creator>A. Writer</meta:initial-creator><meta:generator>" +
           p.generator + "</meta:generator></office:meta></office:document-meta>";
}

inline std::string odf(const Odf& p) {
    ZipWriter zip;
    // OpenDocument wants mimetype as the first member and uncompressed, so that the type can be
    // read from the start of the file without unpacking. Keep this call first.
    zip.add("mimetype", p.media_type, ZipWriter::kStored)
        .add("content.xml", "<?xml version=\"1.0\"?><office:document-content/>")
        .add("META-INF/manifest.xml", odf_manifest(p));
    if (!p.generator.empty()) zip.add("meta.xml", odf_meta(p));
    return zip.bytes();
}

}  // namespace magpie::test
