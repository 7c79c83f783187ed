// Real files of the binary families, made by the machine's own tools at run
// time or taken from the shared sample corpus; each test skips when its
// source is not there.
#include <gtest/gtest.h>

#include <string>

#include "support/binary_builders.h"
#include "support/streams.h"

using magpie::test::have_tool;
using magpie::test::identify;
using magpie::test::identify_with_window;
using magpie::test::read_file;
using magpie::test::run_quietly;
using magpie::test::ScratchDir;

namespace {

struct Made {
    const char* file;
    const char* options;  // ffmpeg output options, or an ImageMagick command's middle
    uint16_t expected;
};

// One ffmpeg run writes every file: a test pattern and a tone as inputs 0 and 1.
const Made kMedia[] = {
    {"tone.mp3", "-map 1 -c:a libmp3lame -b:a 128k", 1707},  // behind ffmpeg's ID3v2 tag
    {"tone-lsf.mp3", "-map 1 -ar 22050 -c:a libmp3lame -b:a 64k -id3v2_version 0", 1715},
    {"tone.mp2", "-map 1 -c:a mp2 -b:a 192k", 1712},
    {"tone-lsf.mp2", "-map 1 -ar 24000 -c:a mp2 -b:a 64k", 1714},
    {"tone-8k.mp3", "-map 1 -ar 8000 -ac 1 -c:a libmp3lame -b:a 16k -id3v2_version 0", 1715},  // MPEG-2.5
    {"tone-mp3.mp4", "-map 1 -c:a libmp3lame -b:a 128k -brand mp42", 1724},  // frames inside are not MP3
    {"tone.wav", "-map 1", 1700},
    {"movie.avi", "-map 0 -map 1 -c:v mpeg4 -c:a mp2", 1701},
    {"movie.mov", "-map 0 -map 1 -c:v mpeg4 -c:a aac", 1705},
    {"movie.mp4", "-map 0 -map 1 -c:v mpeg4 -c:a aac -brand mp42", 1724},
    {"movie.wmv", "-map 0 -map 1 -c:v wmv2 -c:a wmav2", 1717},
    {"tone.wma", "-map 1 -c:a wmav2", 1718},
    {"pattern.asf", "-map 0 -c:v wmv2", 1719},
    {"movie.rm", "-map 0 -map 1 -c:v rv10 -c:a ac3", 1720},
    {"movie.mpg", "-map 0 -map 1 -c:v mpeg1video -c:a mp2 -f mpeg", 1721},
    {"movie.vob", "-map 0 -map 1 -c:v mpeg2video -c:a mp2 -f vob", 1722},
    {"still.webp", "-map 0 -frames:v 1", 2272},
};

TEST(RealFiles, MadeByFfmpeg) {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    std::string command = "ffmpeg -nostdin -y -f lavfi -i testsrc=duration=1:size=64x48:rate=25 "
                          "-f lavfi -i sine=frequency=440:duration=1";
    for (const Made& m : kMedia) command += std::string(" ") + m.options + " " + dir.path(m.file);
    // A build of ffmpeg without one of these encoders cannot take part.
    if (!run_quietly(command)) GTEST_SKIP() << "ffmpeg cannot write every sample";
    for (const Made& m : kMedia) {
        const auto data = read_file(dir.path(m.file));
        ASSERT_TRUE(data && !data->empty()) << m.file;
        EXPECT_EQ(identify(*data), m.expected) << m.file;
        EXPECT_EQ(identify_with_window(*data, 1), m.expected) << m.file << " in a 1 KiB window";
    }
}

const Made kImages[] = {
    {"photo.jpg", "", 1535},
    {"photo-progressive.jpg", "-interlace JPEG", 1599},
    {"icon.ico", "-resize 32x32", 1515},
    {"picture.pict", "", 1506},  // written after the 512-byte preamble
    {"dump.xwd", "", 1575},
};

TEST(RealFiles, MadeByImageMagick) {
    if (!have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    ScratchDir dir;
    for (const Made& m : kImages) {
        const std::string out = dir.path(m.file);
        // Stand-ins and restrictive policies refuse some conversions.
        if (!run_quietly(std::string("convert -size 64x48 gradient:red-blue ") + m.options + " " + out))
            GTEST_SKIP() << "convert cannot write " << m.file;
        const auto data = read_file(out);
        ASSERT_TRUE(data && !data->empty()) << m.file;
        EXPECT_EQ(identify(*data), m.expected) << m.file;
        EXPECT_EQ(identify_with_window(*data, 1), m.expected) << m.file << " in a 1 KiB window";
    }
}

struct Sample {
    const char* path;  // under the corpus folder
    uint16_t expected;
};

const Sample kSamples[] = {
    {"file-tests/cur/cursor.cur", 1516},
    {"file-tests/ico/pixel-install.ico", 1515},
    {"file-tests/jpg/lime-cat.jpg", 1535},
    {"file-tests/ttf/NanumGothic.ttf", 2404},
    {"file-tests/wav/send.wav", 1700},
    {"file-tests/wmv/presentation.wmv", 1719},
    {"magika/basic/mp3/test.mp3", 1710},
    {"magika/mitra/mp3/id3v2.mp3", 1715},
    {"magika/mitra/mp4/mp4.mp4", 1723},
    {"magika/mitra/tar/hello-gnu.tar", 1807},
    {"magika/mitra/tar/hello-pax.tar", 1807},
    {"magika/mitra/tar/hello-ustar.tar", 1807},
    {"magika/mitra/tar/tar.tar", 1807},  // ustar with all-NUL owner and group ids
    {"file-tests/myi/event.MYI", 1242},  // options word 00 03
    {"magika/mitra/webp/webp.webp", 2272},
    {"magika/mitra_candidates/qt.mov", 1705},
};

TEST(RealFiles, SharedCorpus) {
    int found = 0;
    for (const Sample& s : kSamples) {
        const auto data = read_file(std::string(MAGPIE_CORPUS_DIR) + "/" + s.path);
        if (!data) continue;
        ++found;
        EXPECT_EQ(identify(*data), s.expected) << s.path;
        EXPECT_EQ(identify_with_window(*data, 1), s.expected) << s.path << " in a 1 KiB window";
    }
    if (found == 0) GTEST_SKIP() << "the sample corpus is not here";
}

}  // namespace
