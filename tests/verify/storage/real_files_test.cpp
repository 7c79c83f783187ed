// Real office files in structured storages, identified by family: samples
// of the shared corpus when it is there, and documents written by an office
// suite in headless mode when one is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/catalogue.h"
#include "magpie/fi.h"

namespace fs = std::filesystem;

namespace {

struct Identified {
    uint16_t status = 0xFFFF;
    uint16_t id = 0;
    std::string family;
};

Identified identify_path(const fs::path& path) {
    Identified r;
    r.status = FIIdFile(IOTYPE_PATH, path.c_str(), 0, &r.id);
    if (const auto* t = magpie::detail::find_type(r.id)) r.family = t->family;
    return r;
}

struct Sample {
    const char* path;
    const char* family;
    uint16_t id;
};

// Each answer checked by hand against the file's structure: its class
// identifier, its children and the fields the verifiers read.
const Sample kCorpus[] = {
    {"file-tests/doc/word_document.doc", "doc", 1186},
    {"file-tests/dot/word_document.dot", "doc", 1186},
    {"file-tests/xls/calculation-old-format.xls", "xls", 1424},
    {"file-tests/xls/calculation-new-format.xls", "xls", 1446},
    {"file-tests/ppt/presentation.ppt", "ppt", 1581},
    {"file-tests/ppa/presentation_non_auto_macros.ppa", "ppt", 1581},  // an add-in: a VBA project alone
    {"file-tests/docx/encrypted.docx", "office-encrypted", 1355},
    {"file-tests/xlsx/encrypted.xlsx", "office-encrypted", 1482},
    {"file-tests/xlsb/encrypted.xlsb", "office-encrypted", 1483},
    {"file-tests/pptx/encrypted.pptx", "office-encrypted", 2228},
    {"magika/basic/outlook/sample.msg", "msg", 1143},
};

TEST(RealStorages, CorpusSamples) {
    const fs::path corpus = MAGPIE_CORPUS_DIR;
    if (!fs::is_directory(corpus / "file-tests")) GTEST_SKIP() << "no corpus at " << corpus;
    for (const Sample& s : kCorpus) {
        const fs::path path = corpus / s.path;
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(s.path);
        const Identified r = identify_path(path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.family, s.family);
        EXPECT_EQ(r.id, s.id);
    }
}

// An office suite converting small sources into the binary formats.
class SuiteFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/soffice", X_OK) != 0) GTEST_SKIP() << "no office suite installed";
        char dir[] = "/tmp/magpie-suite-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        write("letter.txt", "Dear reader,\nthis is a letter.\n");
        write("sheet.csv", "a,b\n1,2\n");
        write("slides.fodp",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
              "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" office:version=\"1.2\" "
              "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
              "<office:body><office:presentation><draw:page draw:name=\"p1\"/></office:presentation>"
              "</office:body></office:document>\n");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }

    // The converted file, or an empty path when the suite did not write it.
    fs::path convert(const char* source, const char* format) {
        const std::string command = "cd '" + dir_.string() + "' && timeout 120 /usr/bin/soffice --headless " +
                                    "-env:UserInstallation=file://" + (dir_ / "profile").string() +
                                    " --convert-to " + format + " " + source + " >/dev/null 2>&1";
        std::system(command.c_str());
        fs::path out = dir_ / fs::path(source).replace_extension(format);
        return fs::exists(out) ? out : fs::path();
    }

    fs::path dir_;
};

TEST_F(SuiteFiles, BinaryDocumentsAreIdentifiedByFamily) {
    const struct {
        const char* source;
        const char* format;
        const char* family;
    } cases[] = {
        {"letter.txt", "doc", "doc"},
        {"sheet.csv", "xls", "xls"},
        {"slides.fodp", "ppt", "ppt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path file = convert(c.source, c.format);
        if (file.empty()) GTEST_SKIP() << "the suite wrote no " << c.format;
        const Identified r = identify_path(file);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.family, c.family) << "type ID " << r.id;
    }
}

}  // namespace
