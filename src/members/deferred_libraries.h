// The member walk's libraries are loaded by the first walk that calls them
// (deferred_libraries.cpp).
#pragma once

namespace magpie::detail::members {

// Whether GMime could be loaded: without it no message is walked (its
// members are reported unreadable).
bool mail_library_loaded();

}  // namespace magpie::detail::members
