// --hash against the coreutils digests, with size and modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace magpie::test;
using magpie::test::magpie;  // the command, not the namespace

// The reference tool for each algorithm, as it prints "DIGEST  PATH".
const std::map<std::string, std::string> kReference = {
    {"md5", "md5sum"}, {"sha1", "sha1sum"}, {"sha256", "sha256sum"}, {"sha512", "sha512sum"}, {"blake2b", "b2sum"},
};

std::string reference_digest(const std::string& algorithm, const fs::path& file) {
    const auto out = capture(kReference.at(algorithm) + " " + quote(file.string()));
    return out.out.substr(0, out.out.find(' '));
}

class Hashes : public ::testing::Test {
protected:
    void SetUp() override {
        // Larger than the read block, and not a multiple of it.
        std::string big(3 * (1 << 20) + 17, '\0');
        std::mt19937 rng(7);
        for (char& c : big) c = static_cast<char>(rng());
        dir_.write("big.bin", big);
        dir_.write("empty", "");
    }

    // A few real files from the sample corpus, and the generated ones.
    std::vector<fs::path> files() const {
        std::vector<fs::path> v = {dir_ / "big.bin", dir_ / "empty"};
        const fs::path corpus = MAGPIE_CORPUS_DIR;
        for (const char* rel : {"file-tests/7z/spectrum.7z", "file-tests/bmp", "file-tests/cab"}) {
            const fs::path p = corpus / rel;
            if (fs::is_regular_file(p))
                v.push_back(p);
            else if (fs::is_directory(p))
                for (const auto& e : fs::directory_iterator(p))
                    if (e.is_regular_file()) {
                        v.push_back(e.path());
                        break;
                    }
        }
        return v;
    }
    ScratchDir dir_{"magpie-hash"};
};

TEST_F(Hashes, EveryAlgorithmMatchesItsReferenceOnRealFiles) {
    const std::vector<fs::path> inputs = files();
    std::string args = "--json -j4 --hash md5,sha1 --hash sha256 --hash SHA512,blake2b";
    for (const fs::path& f : inputs) args += " " + quote(f.string());
    CliRun r = magpie(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        ASSERT_EQ(j.at("path"), inputs[i].string());
        for (const auto& [algorithm, tool] : kReference)
            EXPECT_EQ(j.at(algorithm), reference_digest(algorithm, inputs[i])) << algorithm << " " << inputs[i];
        struct stat st {};
        ASSERT_EQ(::stat(inputs[i].c_str(), &st), 0);
        EXPECT_EQ(j.at("size"), static_cast<uint64_t>(st.st_size));
        char iso[32];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&st.st_mtim.tv_sec));
        EXPECT_EQ(j.at("mtime"), iso);
    }
}

TEST_F(Hashes, StandardInputIsDigestedToo) {
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00", 10);
    CliRun r = magpie("--json --hash sha256 -", gif);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.lines().at(0));
    dir_.write("same", gif);
    EXPECT_EQ(j.at("sha256"), reference_digest("sha256", dir_ / "same"));
    EXPECT_EQ(j.at("size"), 10);
}

TEST_F(Hashes, OnlyWhatWasAskedForAndUnknownNamesAreUsageErrors) {
    const auto plain = nlohmann::json::parse(magpie("--json " + dir_.arg("big.bin")).lines().at(0));
    EXPECT_FALSE(plain.contains("size"));
    EXPECT_FALSE(plain.contains("mtime"));
    const auto j = nlohmann::json::parse(magpie("--json --stat " + dir_.arg("big.bin")).lines().at(0));
    EXPECT_EQ(j.at("size"), 3 * (1 << 20) + 17);
    EXPECT_TRUE(j.contains("mtime"));
    for (const auto& [algorithm, tool] : kReference) EXPECT_FALSE(j.contains(algorithm)) << algorithm;
    CliRun bad = magpie("--hash crc32 " + dir_.arg("big.bin"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("crc32"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

}  // namespace
