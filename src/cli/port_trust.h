#pragma once
// Whether a port path may lead somewhere else than the user meant: a
// symlink another user made in a folder everyone can write to (/tmp). Such
// a link can be put there before the simulator or a device server makes
// its own, and lead to the other user's pseudo-terminal.
#include <string>

namespace vx340::cli {

// Empty when the path is no such link; else what it is, for a warning
// ("/tmp/vx340 is a symlink of uid 1001 in /tmp, a folder everyone can
// write to"). Names in it are escaped.
std::string ForeignLinkDoubt(const std::string& path);

}  // namespace vx340::cli
