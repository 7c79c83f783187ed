// Real files of the system family, made at run time by the machine's own
// tools (compilers, archivers, key tools, disk-image and file-system tools);
// a file whose tool is not installed is skipped and named.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/binary_builders.h"
#include "support/streams.h"

using magpie::test::have_tool;
using magpie::test::identify;
using magpie::test::read_file;
using magpie::test::run_quietly;
using magpie::test::ScratchDir;

namespace {

// ELF answers for this machine's own class and byte order.
constexpr uint16_t kHostElfVariant = (sizeof(void*) == 8 ? 2 : 0) + (std::endian::native == std::endian::big ? 1 : 0);

struct Made {
    const char* tool;     // the program the command needs
    std::string command;  // run in the scratch directory
    const char* file;     // what it writes there
    uint16_t expected;
};

// Each family's files, made in order (later commands use earlier output).
void check_made(const std::vector<Made>& made, const ScratchDir& dir, const std::string& prelude = {}) {
    std::vector<std::string> skipped;
    int checked = 0;
    for (const Made& m : made) {
        if (!have_tool(m.tool)) {
            skipped.push_back(m.file);
            continue;
        }
        const std::string command = "cd '" + dir.path("") + "' && " + prelude + m.command;
        ASSERT_TRUE(run_quietly(command)) << m.command;
        const auto data = read_file(dir.path(m.file));
        ASSERT_TRUE(data && !data->empty()) << m.file;
        EXPECT_EQ(identify(*data, m.file), m.expected) << m.file << " made by: " << m.command;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "none of the tools is installed";
    for (const auto& f : skipped) std::cout << "[ skipped ] " << f << ": its tool is not installed\n";
}

TEST(SystemRealFiles, MadeByCompilersAndArchivers) {
    ScratchDir dir;
    const auto elf = [&](uint16_t base) { return static_cast<uint16_t>(base + kHostElfVariant); };
    ASSERT_TRUE(run_quietly("cd '" + dir.path("") + "' && printf 'int f(void){return 1;}\\nint main(void){return f();}\\n' > m.c"
                            " && printf 'msgid \"\"\\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\\\n\"\\n\\n"
                            "msgid \"hello\"\\nmsgstr \"bonjour\"\\n' > m.po"
                            " && printf 'mterm|magpie test terminal,\\n\\tam, cols#80, bel=^G,\\n' > m.ti"
                            " && printf 'bigterm|magpie test terminal with many pairs,\\n\\tcolors#256, pairs#65536,\\n' > big.ti"
));
    check_made({
                   {"cc", "cc -c m.c -o m.o", "m.o", elf(3000)},
                   {"cc", "cc -no-pie m.c -o m.exe", "m.exe", elf(3004)},
                   {"cc", "cc -fPIE -pie m.c -o m.pie", "m.pie", elf(3008)},
                   {"cc", "cc -shared -fPIC m.c -o libm.so", "libm.so", elf(3012)},
                   {"ar", "ar rcs libm.a m.o", "libm.a", 3028},
                   {"clang", "clang -c -emit-llvm m.c -o m.bc", "m.bc", 3062},
                   {"msgfmt", "msgfmt m.po -o m.mo", "m.mo", std::endian::native == std::endian::big ? 3067 : 3066},
                   {"tic", "tic -o ti m.ti && cp ti/m/mterm mterm", "mterm", 3064},
                   {"tic", "tic -o ti big.ti && cp ti/b/bigterm bigterm", "bigterm", 3065},
               },
               dir);
}

// The Python release that compiled a module names its bytecode.
TEST(SystemRealFiles, MadeByPyCompile) {
    if (!have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    ScratchDir dir;
    ASSERT_TRUE(run_quietly("cd '" + dir.path("") + "' && printf 'print(1)\\n' > m.py && /usr/bin/python3 -m py_compile m.py"
                            " && cp __pycache__/m.*.pyc m.pyc"
                            " && /usr/bin/python3 -c 'import sys; print(sys.version_info[1], end=\"\")' > minor"));
    const auto minor = read_file(dir.path("minor"));
    const auto pyc = read_file(dir.path("m.pyc"));
    ASSERT_TRUE(minor && pyc && !minor->empty());
    EXPECT_EQ(identify(*pyc, "m.pyc"), 3046 + std::stoi(*minor));
}

TEST(SystemRealFiles, MadeByKeyTools) {
    ScratchDir dir;
    ASSERT_TRUE(run_quietly("cd '" + dir.path("") + "' && mkdir -m 700 gnupg && printf 'signed\\n' > m.txt"));
    // gpg keeps its agent for the scratch home only, and stops it at the end.
    const std::string gpg = "GNUPGHOME=\"$PWD/gnupg\" gpg --batch --quiet --pinentry-mode loopback --passphrase '' ";
    check_made({
                   {"gpg", "GNUPGHOME=\"$PWD/gnupg\" gpg --batch --quiet --pinentry-mode loopback --passphrase '' "
                           "--quick-gen-key 'Magpie Test <test@example.org>' ed25519 sign never && "
                           "GNUPGHOME=\"$PWD/gnupg\" gpg --batch --export > pub.gpg",
                    "pub.gpg", 3070},
                   {"gpg", "GNUPGHOME=\"$PWD/gnupg\" gpg --batch --export --armor > pub.key", "pub.key", 3076},
                   {"gpg", gpg + "--export-secret-keys > sec.gpg", "sec.gpg", 3071},
                   {"gpg", gpg + "--quick-gen-key 'Magpie Other <other@example.org>' ed25519 sign never && " + gpg +
                               "--export > ring.gpg",
                    "ring.gpg", 3079},
                   {"gpg", gpg + "--detach-sign -o m.sig m.txt", "m.sig", 3072},
                   // Not named .asc: the first table hands files of that extension to the
                   // text analysis before this table is walked.
                   {"gpg", gpg + "--detach-sign --armor -o m.txt.sig m.txt", "m.txt.sig", 3078},
                   {"openssl", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
                               "-out cert.pem -subj /CN=magpie -days 1",
                    "cert.pem", 3080},
                   {"openssl", "true", "key.pem", 3082},
                   {"openssl", "openssl x509 -in cert.pem -outform DER -out cert.der", "cert.der", 3081},
                   {"openssl", "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.p8", "key.p8", 3083},
                   {"openssl", "openssl pkcs12 -export -in cert.pem -inkey key.pem -passout pass:magpie -out store.p12",
                    "store.p12", 3084},
                   {"ssh-keygen", "ssh-keygen -q -t ed25519 -N '' -C magpie -f id", "id", 3090},
                   {"ssh-keygen", "true", "id.pub", 3091},
               },
               dir);
    if (have_tool("gpgconf")) run_quietly("GNUPGHOME='" + dir.path("gnupg") + "' gpgconf --kill all");
}

TEST(SystemRealFiles, MadeByDiskImageAndFileSystemTools) {
    ScratchDir dir;
    ASSERT_TRUE(run_quietly("cd '" + dir.path("") + "' && mkdir tree && printf 'hello\\n' > tree/a.txt"));
    check_made({
                   {"qemu-img", "qemu-img create -q -f qcow2 d.qcow2 1M", "d.qcow2", 3101},
                   {"qemu-img", "qemu-img create -q -f vmdk d.vmdk 1M", "d.vmdk", 3102},
                   {"qemu-img", "qemu-img create -q -f vpc d.vhd 1M", "d.vhd", 3104},
                   {"qemu-img", "qemu-img create -q -f vpc -o subformat=fixed fixed.vhd 1M", "fixed.vhd", 3104},
                   {"qemu-img", "qemu-img create -q -f vhdx d.vhdx 1M", "d.vhdx", 3105},
                   {"qemu-img", "qemu-img create -q -f vdi d.vdi 1M", "d.vdi", 3106},
                   {"mksquashfs", "mksquashfs tree t.sqsh -noappend -quiet -no-progress >/dev/null", "t.sqsh", 3107},
                   {"mkfs.ext2", "truncate -s 1M e2.img && mkfs.ext2 -q -F e2.img", "e2.img", 3108},
                   {"mkfs.ext3", "truncate -s 2M e3.img && mkfs.ext3 -q -F e3.img", "e3.img", 3109},
                   {"mkfs.ext4", "truncate -s 2M e4.img && mkfs.ext4 -q -F e4.img", "e4.img", 3110},
                   {"mkfs.fat", "mkfs.fat -C fat.img 1440 >/dev/null", "fat.img", 3111},
                   {"mkfs.fat", "mkfs.fat -F 32 -S 512 -s 1 -C fat32.img 40000 >/dev/null", "fat32.img", 3112},
               },
               dir);
}

// Sound files the first table leaves unclaimed: an archive without members,
// the last segment of a split archive (it begins inside stored data) and a
// large icon, which is kept as PNG.
TEST(SystemRealFiles, EmptyAndSplitZipArchivesAndPngIcons) {
    ScratchDir dir;
    check_made({
                   {"/usr/bin/python3",
                    "/usr/bin/python3 -c \"import random, zipfile; r = random.Random(1); "
                    "open('data.bin', 'wb').write(bytes(r.getrandbits(8) for _ in range(150000))); "
                    "zipfile.ZipFile('empty.zip', 'w').close()\"",
                    "empty.zip", 1802},
                   {"zip", "zip -q -0 -s 64k split.zip data.bin", "split.zip", 1802},
                   {"convert", "convert -size 256x256 xc:red icon.ico", "icon.ico", 3161},
               },
               dir);
}

TEST(SystemRealFiles, SqliteJournalAndWriteAheadLog) {
    if (!have_tool("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    ScratchDir dir;
    // Both files exist only while a connection holds them: copies are taken
    // inside a transaction (the journal) and before closing (the log).
    {
        std::ofstream script(dir.path("make.py"));
        script << "import shutil, sqlite3\n"
                  "w = sqlite3.connect('w.db'); w.execute('pragma journal_mode=wal')\n"
                  "w.execute('create table t(x)'); w.execute(\"insert into t values ('a')\"); w.commit()\n"
                  "shutil.copy('w.db-wal', 'copy.wal')\n"
                  // The journal's header gets its magic once the journal is synced,
                  // which a cache too small for the change forces.
                  "j = sqlite3.connect('j.db', isolation_level=None); j.execute('create table t(x)')\n"
                  "j.execute('begin')\n"
                  "for _ in range(40): j.execute('insert into t values (?)', (b'x' * 900,))\n"
                  "j.execute('commit'); j.execute('pragma cache_size=1')\n"
                  "j.execute('begin'); j.execute('update t set x = zeroblob(900)')\n"
                  "shutil.copy('j.db-journal', 'copy.journal')\n";
    }
    ASSERT_TRUE(run_quietly("cd '" + dir.path("") + "' && /usr/bin/python3 make.py"));
    const auto wal = read_file(dir.path("copy.wal"));
    const auto journal = read_file(dir.path("copy.journal"));
    ASSERT_TRUE(wal && journal);
    EXPECT_EQ(identify(*wal), 3129);
    EXPECT_EQ(identify(*journal), 3128);
}

}  // namespace
