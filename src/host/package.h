// Package parts of Open Packaging Conventions packages (the office XML
// formats, XPS, Visio), over any archive handle that opens members by path
// (open kind 40), read with the XML pull reader.
//
// The package library is the PKG* functions of magpie/host.h; this header
// holds what they share with tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace magpie::detail {

// At most this many package-level relationships are kept; real packages
// have a handful.
inline constexpr size_t kMaxPackageRelationships = 256;

// The archive member path of a part name or of a package-level relationship
// target: relative to the package root, as UTF-8, with any leading "/" and
// "." segments dropped and ".." segments resolved (never above the root).
// Empty when the name is empty, names no part (a folder) or is not valid
// UTF-16.
std::string part_member_path(std::u16string_view name);

}  // namespace magpie::detail
