// Packages that real office suites wrote: documents that LibreOffice writes
// in headless mode while the test runs, and the sample corpus when present.
// Each must be answered with a type of the family its format belongs to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/binary_builders.h"
#include "support/streams.h"

namespace fs = std::filesystem;

namespace {

// Identifies package files on disk with FIIdFile and compares either their family or their exact
// id with what is expected. The LibreOffice suite writes its sources into one temporary directory,
// converts them once before its test runs, and shares that directory through dir_ until teardown
// removes it. The corpus tests read samples that are already there: one takes the expected family
// from a manifest, the other takes the id of the original and compares its repacked copies with
// it. An absent suite, corpus or unpacking tool leads to a skip, not a failure.
uint16_t id_of_file(const fs::path& path) {
    uint16_t result = 0;
    if (FIIdFile(IOTYPE_PATH, path.c_str(), FIFLAG_DECIDE_TEXT, &result) != 0) return 0;
    return result;
}

// Both fallbacks are texts in angle brackets, so a failed comparison prints whether the file could
// not be identified at all or got an id that find_type does not know, for example "<id 7>".
std::string family_of_file(const fs::path& path) {
    uint16_t result = 0;
    if (FIIdFile(IOTYPE_PATH, path.c_str(), FIFLAG_DECIDE_TEXT, &result) != 0) return "<unreadable>";
    const auto* type = magpie::detail::find_type(result);
    return type ? type->family : "<id " + std::to_string(result) + ">";
}

// Looks in three fixed directories and does not search PATH. Suite setup and the test both ask it,
// so a machine without the suite gets a skip and not a failed check of dir_.
bool soffice_present() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/opt/libreoffice/program"})
        if (access((std::string(dir) + "/soffice").c_str(), X_OK) == 0) return true;
    return false;
}

// The stream is a temporary, destroyed at the end of the statement, which flushes and closes the
// file. The content has therefore been handed to the system before soffice is started on it. A
// failed write is not reported here.
void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A flat OpenDocument file keeps the whole document in one XML file, so no archive has to be built
// to get a source. Its office:mimetype attribute says which kind of document it is, and one page
// is enough content.
const char kFlatPresentation[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
    "<office:body><office:presentation><draw:page draw:name=\"one\"/></office:presentation></office:body>"
    "</office:document>";
const char kFlatDrawing[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.graphics\">"
    "<office:body><office:drawing><draw:page draw:name=\"one\"/></office:drawing></office:body>"
    "</office:document>";

struct Conversion {
    const char* source;  // written by the test
    const char* target;  // LibreOffice's name of the output format
    const char* family;  // of the answer
};

const Conversion kConversions[] = {
    {"letter.txt", "docx", "docx"},     {"letter.txt", "odt", "odt"},
    {"sheet.csv", "xlsx", "xlsx"},      {"sheet.csv", "ods", "ods"},
    {"slides.fodp", "pptx", "pptx"},    {"slides.fodp", "odp", "odp"},
    {"drawing.fodg", "odg", "odg"},
};

class LibreOfficeDocuments : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!soffice_present()) return;
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/magpie-office-XXXXXX";
        if (!mkdtemp(pattern)) return;
        // Set only once the directory exists. An empty dir_ tells the test and the teardown that
        // there is nothing to use or remove.
        dir_ = pattern;
        write(dir_ / "letter.txt", "A letter written for the package tests.\n");
        write(dir_ / "sheet.csv", "name,count\nmagpie,3\n");
        write(dir_ / "slides.fodp", kFlatPresentation);
        write(dir_ / "drawing.fodg", kFlatDrawing);
        // One suite run per output format; a profile of its own keeps it
        // apart from any other instance.
        for (const Conversion& c : kConversions) {
            // A path written to a stream comes out in double quotes, which suits the shell words.
            // The profile's URL takes string() instead, because quotes would otherwise be put in
            // the middle of it.
            std::ostringstream cmd;
            cmd << "cd " << dir_ << " && HOME=" << dir_ << " timeout 180 soffice -env:UserInstallation=file://"
                << (dir_ / "profile").string() << " --headless --norestore --convert-to " << c.target
                << " --outdir " << dir_ << " " << c.source << " >/dev/null 2>&1";
            // Later conversions are given up after the first failure, so an installation that
            // hangs costs one wait of 180 seconds and not one for each row. The test then reports
            // the first output that is missing.
            if (std::system(cmd.str().c_str()) != 0) break;
        }
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) {
            // With an error code remove_all reports trouble without throwing, so leftovers in the
            // directory cannot fail the suite.
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    static fs::path dir_;
};

fs::path LibreOfficeDocuments::dir_;

TEST_F(LibreOfficeDocuments, AnsweredWithTheirFamily) {
    if (!soffice_present()) GTEST_SKIP() << "LibreOffice is not installed";
    // Reached only with soffice installed, so an empty path means that the temporary directory
    // could not be made, and that is a failure.
    ASSERT_FALSE(dir_.empty());
    for (const Conversion& c : kConversions) {
        // replace_extension supplies the dot itself: "sheet.csv" with "xlsx" gives "sheet.xlsx".
        const fs::path out = dir_ / fs::path(c.source).replace_extension(c.target);
        SCOPED_TRACE(out.string());
        ASSERT_TRUE(fs::exists(out)) << "LibreOffice wrote no " << c.target;
        EXPECT_EQ(family_of_file(out), c.family);
    }
}

TEST(CorpusPackages, AnsweredWithTheirFamily) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    std::ifstream manifest(corpus / "MANIFEST.tsv");
    if (!manifest) GTEST_SKIP() << "no sample corpus";
    // Manifest rows of other families are passed over. A family added here is checked from then on
    // in each row that names it.
    const std::vector<std::string> families = {"docx", "xlsx", "pptx", "odt", "ods", "odp", "odg", "epub", "xps"};
    std::string line;
    int checked = 0;
    std::getline(manifest, line);  // column names
    while (std::getline(manifest, line)) {
        std::istringstream row(line);
        // The columns are read in order and only path and family are used; the two between them
        // are read to get past them. A row with fewer columns leaves family empty, which matches
        // nothing in the list, so it is skipped.
        std::string path, ext, folder, family;
        std::getline(row, path, '\t');
        std::getline(row, ext, '\t');
        std::getline(row, folder, '\t');
        std::getline(row, family, '\t');
        if (std::find(families.begin(), families.end(), family) == families.end()) continue;
        // Encrypted packages are compound files, another family's work.
        if (path.find("encrypted") != std::string::npos) continue;
        SCOPED_TRACE(path);
        EXPECT_EQ(family_of_file(corpus / path), family);
        ++checked;
    }
    // Without this a manifest with no matching row would pass although nothing was compared.
    if (checked == 0) GTEST_SKIP() << "no packages in the corpus";
}

// The same packages with their parts compressed by bzip2 or LZMA, as
// general archivers write them when asked: the parts decode, and the answer
// is the one the package had as its suite wrote it.
TEST(RecompressedPackages, AnsweredAsBefore) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::exists(corpus) || !magpie::test::have_tool("unzip")) GTEST_SKIP() << "no sample corpus or unzip";
    struct Repack {
        const char* tool;
        const char* command;  // run inside the unpacked package, writing ../out.zip
    } const repacks[] = {
        {"zip", "zip -q -r -Z bzip2 ../out.zip ."},
        {"7z", "7z a -bd -y -tzip -mm=LZMA ../out.zip . >/dev/null"},
    };
    for (const char* sample : {"file-tests/pptx/presentation.pptx", "file-tests/xlsx/calculation.xlsx",
                               "file-tests/docm/word_document.docm", "magika/basic/odt/magika_test.odt"}) {
        const fs::path original = corpus / sample;
        if (!fs::exists(original)) continue;
        // The whole id is compared here, not just the family, so a repacked file that drops to a
        // more general type of the same family fails too.
        const uint16_t expected = id_of_file(original);
        for (const Repack& repack : repacks) {
            SCOPED_TRACE(std::string(sample) + " with " + repack.command);
            if (!magpie::test::have_tool(repack.tool)) continue;
            magpie::test::ScratchDir dir;
            const std::string in = dir.path("in");
            // The commands are joined by &&, so a failed unpacking cannot go on to a repacking.
            // The archive is written to ../out.zip, outside the directory being packed, so it
            // cannot take itself in, and it lands where dir.path("out.zip") looks for it.
            ASSERT_TRUE(magpie::test::run_quietly("mkdir '" + in + "' && cd '" + in + "' && unzip -q '" +
                                                  original.string() + "' && " + repack.command));
            EXPECT_EQ(id_of_file(dir.path("out.zip")), expected);
        }
    }
}

}  // namespace
