// The type-ID catalogue: enumeration and naming through the string table,
// and its agreement with the IDs the signature table and the verifiers answer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "engine/interpreter.h"
#include "magpie/fi.h"
#include "magpie/host.h"

namespace {

using magpie::detail::all_types;
using magpie::detail::find_type;

constexpr uint32_t kStringKey = 0x10000;

struct Delivered {
    uint16_t id;
    std::string name;
};

// Walks the whole enumeration; the last entry is the end report.
std::vector<Delivered> enumerate(uint16_t name_size, int32_t* last_answer, uint16_t* last_cursor) {
    std::vector<Delivered> out;
    uint16_t cursor = 0, id = 0;
    std::vector<char> name(name_size + 1u, '\0');
    int32_t more = FIGetFirstId(&cursor, &id, name.data(), name_size);
    // Bounded by the cursor range, so a cursor that never advances fails fast.
    for (int guard = 0; more == 1 && guard < 10000; ++guard) {
        out.push_back({id, name.data()});
        more = FIGetNextId(&cursor, &id, name.data(), name_size);
    }
    out.push_back({id, ""});
    *last_answer = more;
    *last_cursor = cursor;
    return out;
}

TEST(Catalogue, EnumerationDeliversEveryEntryInOrder) {
    int32_t answer = -1;
    uint16_t cursor = 0;
    auto got = enumerate(256, &answer, &cursor);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(cursor, 9999);
    EXPECT_EQ(got.back().id, 9999);
    got.pop_back();

    std::vector<const magpie::detail::TypeInfo*> expected;
    for (const auto& t : all_types())
        if (t.id >= 1000 && t.id <= 9998) expected.push_back(&t);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.size(), all_types().size()) << "catalogue IDs outside 1000..9998 are never enumerated";

    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0) EXPECT_LT(got[i - 1].id, got[i].id);
        EXPECT_EQ(got[i].id, expected[i]->id);
        EXPECT_EQ(got[i].name, expected[i]->name) << got[i].id;
        char by_id[256];
        std::memset(by_id, 'x', sizeof by_id);
        const int32_t n = FIGetIDString(got[i].id, by_id, sizeof by_id);
        if (got[i].id <= 5102) {
            EXPECT_EQ(n, static_cast<int32_t>(got[i].name.size())) << got[i].id;
            EXPECT_EQ(by_id, got[i].name);
        } else {
            // Named by enumeration, but beyond the range FIGetIDString serves.
            EXPECT_EQ(n, 0) << got[i].id;
            EXPECT_EQ(by_id[0], '\0');
        }
    }
}

TEST(Catalogue, EnumerationWithASmallBufferCutsNames) {
    int32_t answer = -1;
    uint16_t cursor = 0;
    auto got = enumerate(8, &answer, &cursor);
    got.pop_back();
    ASSERT_EQ(got.size(), all_types().size());
    for (const auto& d : got) EXPECT_EQ(d.name, std::string(find_type(d.id)->name).substr(0, 7)) << d.id;
}

TEST(Catalogue, EnumerationEndIsSticky) {
    uint16_t cursor = 9999, id = 0;
    char name[64] = "unchanged";
    EXPECT_EQ(FIGetNextId(&cursor, &id, name, sizeof name), 0);
    EXPECT_EQ(cursor, 9999);
    EXPECT_EQ(id, 9999);
    EXPECT_EQ(FIGetNextId(nullptr, &id, name, sizeof name), 0);
    EXPECT_EQ(FIGetFirstId(nullptr, &id, name, sizeof name), 0);
}

TEST(Catalogue, IdStringOutsideTheNamedRange) {
    for (uint16_t id : {uint16_t{0}, uint16_t{999}, uint16_t{5103}, uint16_t{7001}, uint16_t{65535}}) {
        char name[32];
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(FIGetIDString(id, name, sizeof name), 0) << id;
        EXPECT_EQ(name[0], '\0') << id;
        EXPECT_EQ(name[1], 'x') << "only the terminator is written";
    }
}

TEST(Catalogue, IdStringOfTheUnidentifiedType) {
    const auto* t = find_type(1999);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->name[0], '\0');
    char name[128];
    EXPECT_EQ(FIGetIDString(1999, name, sizeof name), static_cast<int32_t>(std::strlen(t->name)));
    EXPECT_STREQ(name, t->name);
}

TEST(Catalogue, IdStringWithoutAnEntryIsEmpty) {
    uint16_t gap = 1000;
    while (find_type(gap)) ++gap;
    ASSERT_LE(gap, 5102);
    char name[32] = "stale text";
    EXPECT_EQ(FIGetIDString(gap, name, sizeof name), 0);
    EXPECT_EQ(name[0], '\0');
}

TEST(Catalogue, IdStringBufferEdges) {
    EXPECT_EQ(FIGetIDString(1557, nullptr, 64), 0);

    const std::string full = find_type(1557)->name;
    ASSERT_GT(full.size(), 5u);
    char name[8];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(FIGetIDString(1557, name, 5), 4);
    EXPECT_EQ(std::string(name), full.substr(0, 4));
    EXPECT_EQ(name[5], 'x') << "nothing is written past the given size";

    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(FIGetIDString(1557, name, 1), 0);
    EXPECT_EQ(name[0], '\0');
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(FIGetIDString(1557, name, 0), 0);
    EXPECT_EQ(name[0], 'x');
}

TEST(Catalogue, StringKeysNeedBit16Alone) {
    char name[64];
    for (uint32_t key : {uint32_t{1557}, uint32_t{1557} | 0x20000u, uint32_t{1557} | 0x30000u,
                         uint32_t{1557} | 0x80010000u}) {
        std::strcpy(name, "untouched");
        EXPECT_NE(UTGetString(key, name, sizeof name, 0), 0) << std::hex << key;
        EXPECT_STREQ(name, "untouched");
    }
    EXPECT_EQ(UTGetString(kStringKey | 1557, name, sizeof name, 0), 0);
    EXPECT_STREQ(name, find_type(1557)->name);
    EXPECT_NE(UTGetString(kStringKey | 999, name, sizeof name, 0), 0);
}

// The type ID a record yields outright: its last opcode is 08 with a 16-bit
// operand, directly before the FF E0 that ends it. 0 for check records.
uint16_t yielded_id(unsigned number) {
    const uint8_t* rec = magpie::detail::signature_record(number);
    const uint8_t* next = magpie::detail::next_record(rec);
    if (!rec || !next || next - rec < 6) return 0;
    const uint8_t* end = next - 2;
    if (end[-4] != 0xFF || end[-3] != 0x08) return 0;
    return static_cast<uint16_t>(end[-2] | (end[-1] << 8));
}

TEST(Catalogue, EveryYieldedIdHasAnEntry) {
    std::set<uint16_t> yielded;
    for (unsigned n = 0; n < magpie::detail::signature_record_count(); ++n) {
        const uint16_t id = yielded_id(n);
        if (!id) continue;
        yielded.insert(id);
        EXPECT_NE(find_type(id), nullptr) << "record " << n << " yields " << id << ": "
                                          << magpie::detail::signature_record_source(n);
    }
    // The table yields a few hundred distinct IDs outright; far fewer means
    // the record ends were not found.
    EXPECT_GT(yielded.size(), 300u);
}

TEST(Catalogue, EveryVerifierAnswerHasAnEntry) {
    // What the verifiers answer beyond their own candidate, by verifier.
    const std::vector<uint16_t> answers = {
        // mail and news; XML prolog and element scan; markup text; PDF
        1132, 1187, 1192, 1193, 1194, 1195, 1198, 1356, 1370, 1371, 1817, 1150, 1151, 1176, 1182, 1234, 1307,
        1308, 1343, 1467, 1487, 1825, 2233, 1101, 1181, 1147, 1148, 1149, 1344, 1557,
        // office-suite storage streams, fax, QuickTime, tar, fonts
        1342, 1433, 1445, 1447, 1450, 1453, 1505, 1705, 1807, 2404, 2405, 2406,
        // in-line text formats
        1019, 1021, 1077, 1057, 1129, 1130, 1131, 1135, 1136, 1137, 1166, 1167, 1168, 1240, 1341, 1472, 1569,
        1580, 1588, 1589, 1590, 1657, 1644, 2234, 2279,
        // in-line binary formats
        1010, 1041, 1201, 1202, 1206, 1207, 1217, 1210, 1416, 1504, 1515, 1516, 1528, 1535, 1599, 1575, 1814,
        // generic storages, Word, workbooks, encryption and rights management
        1538, 1819, 1592, 1543, 1600, 1082, 1146, 1444, 1107, 1556, 1555, 1424, 1460, 1446, 1180, 1631, 1105,
        1143, 1313, 1456, 1637, 1470, 1355, 1482, 1483, 2228, 1318, 1459, 1643, 1126, 1185, 1186, 1102, 1438,
        2517, 1451, 1448, 1316, 1317, 1458, 1642,
        // messages, projects, publications, drawings, designer files
        1311, 1345, 1346, 1347, 1348, 1349, 1350, 1351, 1352, 1353, 1354, 1357, 1358, 1359, 1360, 1361, 1362,
        1363, 1364, 1365, 1366, 1224, 1226, 1228, 1233, 1245, 1999, 2201, 2202, 2278, 1607, 1586, 1595, 1597,
        1579, 1608,
        // ZIP packages: dispatch, Office Open XML, OpenDocument, iWork, mail archives
        1802, 2271, 2274, 7001, 1834, 1232, 1312, 1455, 1635, 1314, 1464, 2208, 2211, 2241, 1636, 1457, 1327,
        1328, 1465, 1466, 2209, 2210, 2212, 1471, 2250, 2247, 2251, 2248, 2252, 2249, 1336, 1372, 1388, 1384,
        1389, 1337, 1373, 1385, 1338, 1374, 1386, 1339, 1375, 1387, 1476, 1488, 2507, 2500, 2508, 1481, 1493,
        2505, 1478, 1490, 2502, 1477, 1489, 2501, 1479, 1491, 2503, 1480, 1492, 2504, 2222, 2235, 2269, 2262,
        2270, 2223, 2236, 2263, 2226, 2239, 2266, 2224, 2237, 2264, 2225, 2238, 2265, 2227, 2240, 2267, 1323,
        1461, 2203, 2206, 1188, 1452, 1627, 1626, 1324, 1462, 2204, 2207, 1309, 1454, 1633, 1632, 1325, 1463,
        2205, 1331, 1468, 2214, 2215, 1332, 1473, 2218, 2219, 1333, 1474, 2220, 2221, 1379, 1496, 2253, 2254,
        1382, 1498, 2257, 2258, 1380, 1497, 2255, 2256, 1383, 1499, 2259, 2260, 1381, 1367, 1368, 2231, 2232,
        1485, 1486, 2277, 2273, 2510, 2509, 1391, 1390,
        // self-extracting archives, Domino XML, cabinets
        1800, 1803, 1822, 1827, 2007, 2015, 2016, 2017, 2018, 1820, 1823, 1824, 2217,
        // text fallback, encoded attachments, function-code documents
        4022, 4005, 4025, 4003, 1184, 4050, 4051, 4052, 4053, 4054, 4055, 4056, 4057, 1023, 1035,
        // media containers
        1706, 1707, 1709, 1710, 1711, 1712, 1713, 1714, 1715, 1716, 1717, 1718, 1719, 1720, 1721, 1722, 1723,
        1724, 1725, 1729, 1730, 1731, 1732, 1733, 1734, 1740, 1521, 1537, 1541, 1576, 1582, 1583, 1596, 1598,
        1629, 1630, 1645, 1700, 1701, 1726, 2272,
        // pictures, text-coded formats, word processors and worksheets, data files, command-code text
        5004, 1518, 1601, 1570, 1544, 1571, 1572, 2400, 1141, 1196, 1006, 1007, 1039, 1020, 1024, 1018, 1108,
        1145, 1003, 1025, 1417, 1212, 1213, 1034, 1022, 1033,
    };
    for (uint16_t id : answers) EXPECT_NE(find_type(id), nullptr) << id;
}

}  // namespace

namespace {

// Types that real samples named: each carries its format's name (not the
// generic wording of an unnamed header or class), extensions and, where one
// is registered or customary, a MIME type.
TEST(Catalogue, TypesNamedFromRealSamples) {
    struct Row {
        uint16_t id;
        const char* name_part;
        const char* mime;
        const char* exts;
    };
    const Row rows[] = {
        {1008, "Revisable-Form Text", "", "rft,dca"},
        {1034, "Final-Form Text", "", "fft"},
        {1191, "Works 5-9 word-processor", "application/vnd.ms-works", "wps"},
        {1549, "PowerPoint 4.0", "application/vnd.ms-powerpoint", "ppt,pps,pot"},
        {1561, "Photo CD", "image/x-photo-cd", "pcd"},
        {1601, "MicroStation DGN 7", "image/vnd.dgn", "dgn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const magpie::detail::TypeInfo* t = find_type(row.id);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(std::strstr(t->name, row.name_part), nullptr) << t->name;
        EXPECT_STREQ(t->mime, row.mime);
        EXPECT_STREQ(t->exts, row.exts);
    }
}

}  // namespace
