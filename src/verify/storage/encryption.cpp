// Encrypted and rights-managed office documents.
//
// A password-encrypted or rights-managed document is a storage wrapping the
// real package in an "EncryptedPackage" stream. Its "EncryptionInfo" stream
// starts with the encryption version (major, minor; minor 2 is the standard
// layout, 4 the agile one). Rights management adds a data-space definition
// whose transform storage "DRMEncryptedTransform" holds a "\x06Primary"
// stream naming the transform by a fixed identifier.
#include <cstdint>
#include <string_view>

#include "verify/storage/children.h"
#include "verify/storage/verifiers.h"

namespace {

using magpie::detail::Child;

constexpr uint32_t kTransformIdAt = 8;
constexpr uint32_t kTransformIdBytes = 76;  // 38 UTF-16 units
constexpr char kRightsTransformId[] = "{C73DFACD-061F-43B0-8B64-0C620D2A8B50}";
static_assert(sizeof kRightsTransformId - 1 == kTransformIdBytes / 2);

}  // namespace

int32_t FICheckEncryptionVersion(FIPROBE* probe) {
    Child info(probe, IOOPEN_CHILD_STREAM, "EncryptionInfo");
    FIPROBE* p = info.probe();
    if (!p) return -1;
    const int32_t major = FIProbeGetWordLE(p);
    const int32_t minor = FIProbeGetWordLE(p);
    if (major < 0 || minor < 0) return -1;
    // The flags field that follows must be there too.
    for (int i = 0; i < 4; ++i)
        if (FIProbeGetByte(p) == kProbeEnd) return -1;
    return minor == 2 || minor == 4 ? minor : -1;
}

int32_t FIIsRightsManagedStorage(FIPROBE* probe) {
    // Declared in this order so that they close innermost first.
    Child spaces(probe, IOOPEN_CHILD_STORAGE, "\x06" "DataSpaces");
    if (!spaces) return 0;
    Child info(spaces.handle(), IOOPEN_CHILD_STORAGE, "TransformInfo");
    if (!info) return 0;
    Child transform(info.handle(), IOOPEN_CHILD_STORAGE, "DRMEncryptedTransform");
    if (!transform) return 0;
    Child primary(transform.handle(), IOOPEN_CHILD_STREAM, "\x06" "Primary");
    FIPROBE* p = primary.probe();
    if (!p) return 0;

    uint32_t length = 0;
    if (!magpie::detail::dword_le_at(p, kTransformIdAt, length) || length != kTransformIdBytes) return 0;
    // A unit with a missing byte reads as -1 and matches nothing.
    for (char expected : std::string_view(kRightsTransformId))
        if (FIProbeGetWordLE(p) != static_cast<unsigned char>(expected)) return 0;
    return 1;
}
