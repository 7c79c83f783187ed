// The scan's read path: regular files up to the size of a file stream's head
// are read whole and identified from memory, larger ones through their
// descriptor. Either way a file must get the answer, the explanation and the
// extension judgement that identifying its open descriptor gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "magpie/magpie.hpp"
#include "support/cli_run.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using magpie::test::magpie;
using magpie::test::quote;
using magpie::test::ScratchDir;

std::string corpus_file(const char* rel) {
    std::ifstream f(fs::path(MAGPIE_CORPUS_DIR) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ScanReadPath, FilesReadWholeAnswerAsTheirDescriptorDoes) {
    const ScratchDir dir("magpie-read-path");
    auto write = [&](const std::string& name, const std::string& data) {
        dir.write(name, data);
        return (dir / name).string();
    };
    const std::string package = corpus_file("file-tests/pptx/presentation.pptx");  // a ZIP package, 39 KB
    const std::string storage = corpus_file("file-tests/xlsx/encrypted.xlsx");     // a compound file, 14 KB
    const std::string large = corpus_file("magika/basic/docx/doc.docx");           // 292 KB
    const std::string text = corpus_file("magika/basic/txt/lorem-small.txt");
    ASSERT_GT(large.size(), 65537u);
    constexpr size_t kHead = 64 * 1024;
    const std::vector<std::string> paths = {
        write("slides.pptx", package),
        write("slides.pdf", package),  // an extension the answer does not list
        write("sheet.xlsx", storage),
        write("notes", text),
        write("one.bin", std::string(1, 'x')),
        write("head.docx", large.substr(0, kHead)),      // the largest read whole: its directory cut off
        write("past.docx", large.substr(0, kHead + 1)),  // the smallest read through the descriptor
        write("whole.docx", large),
        write("padded.pptx", package + std::string(kHead - package.size(), '\0')),
    };
    std::string args = "--json --explain --warn-extension -j1";
    for (const auto& p : paths) args += " " + quote(p);
    const auto r = magpie(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), paths.size()) << r.out;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const auto line = nlohmann::json::parse(lines[i]);
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        magpie::Explanation why;
        magpie::DescriptorOptions d;
        d.name = paths[i];
        const magpie::Identification id = magpie::identify_descriptor_explained(fd, why, d);
        ::close(fd);
        EXPECT_EQ(line["id"], id.id);
        EXPECT_EQ(line["status"], id.status());
        EXPECT_EQ(line.value("damaged", false), id.damaged);
        if (id.extension_mismatch >= 0) EXPECT_EQ(line["extension_mismatch"], id.extension_mismatch == 1);
        EXPECT_EQ(line["explain"]["record"], why.record);
        EXPECT_EQ(line["explain"]["extension"], why.extension);
        EXPECT_EQ(line["explain"]["storage"], why.storage);
    }
}

}  // namespace
